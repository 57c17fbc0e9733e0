// What a long-running process holds: threads, open file descriptors and resident memory, read from
// /proc while it runs.

import { readFileSync, readdirSync } from 'node:fs';

export function holdings(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
  return { threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length, rssKb: field('VmRSS') };
}

export function growth(start, end) {
  return { threads: end.threads - start.threads, fds: end.fds - start.fds, rssKb: end.rssKb - start.rssKb };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
