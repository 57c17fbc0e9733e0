// The viewer side of the latency benches: a page whose setup steps are noted and a probe that watches
// every presented frame.

import { signInViewer } from '../../tests/e2e/accounts.js';
import { percentile } from '../../tests/e2e/harness.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Flips the stimulus's area between white and black `count` times (or until `untilMs` of wall-clock
// time have passed) at random intervals of 600–800 ms; the wall-clock time of each change.
export async function changeColours(stimulus, { count = Infinity, untilMs = Infinity } = {}) {
  const changes = [];
  const from = Date.now();
  for (let i = 0; i < count && Date.now() - from < untilMs; ++i) {
    const colour = i % 2 === 0 ? 'ffffff' : '000000';
    const mark = stimulus.mark();
    stimulus.send(`fill ${colour}`);
    const { line } = await stimulus.waitFor(new RegExp(`stimulus: filled ${colour} `), { from: mark });
    changes.push({ bright: colour === 'ffffff', at: Number(line.split(' ').pop()) });
    await sleep(600 + Math.random() * 200);
  }
  return changes;
}

// Each change with the first presented frame that shows it (none past `limitMs`), and the figures.
export function matchChanges(changes, flips, limitMs) {
  const matched = [];
  for (const change of changes) {
    const flip = flips.find((f) => f.bright === change.bright && f.shownAt >= change.at);
    if (flip && flip.shownAt - change.at <= limitMs) matched.push({ change, flip, latency: flip.shownAt - change.at });
  }
  const latencies = matched.map((m) => m.latency);
  return {
    matched,
    figures: {
      changes: changes.length,
      measured: latencies.length,
      missed: changes.length - latencies.length,
      p50: percentile(latencies, 50),
      p95: percentile(latencies, 95),
      max: Math.max(...latencies),
    },
  };
}

// Watches every presented frame: the brightness of the block at (x, y) and, when it flips, the
// wall-clock time of that frame and of its arrival.
export async function installProbe(page, x, y) {
  await page.evaluate(([bx, by]) => {
    const video = document.getElementById('screen');
    const probe = { flips: [], bright: null, frames: 0, errors: 0, firstFrameAt: 0 };
    window.latencyProbe = probe;
    const onFrame = async (now, metadata) => {
      video.requestVideoFrameCallback(onFrame);
      // When the frame went to the compositor; the callback's own `now` is the rendering frame's
      // start, which may lie before the frame even arrived.
      const shownAt = performance.timeOrigin + (metadata.presentationTime ?? now);
      if (!probe.firstFrameAt) probe.firstFrameAt = now;
      let frame;
      try {
        frame = new VideoFrame(video);
        const rect = { x: bx, y: by, width: 16, height: 16 };
        const buffer = new Uint8Array(frame.allocationSize({ rect }));
        const layout = await frame.copyTo(buffer, { rect });
        let sum = 0;
        for (let row = 0; row < 16; ++row)
          for (let col = 0; col < 16; ++col) sum += buffer[layout[0].offset + row * layout[0].stride + col];
        const bright = sum / 256 > 128;
        probe.frames += 1;
        if (probe.bright !== null && bright !== probe.bright) {
          probe.flips.push({
            bright,
            shownAt,
            receivedAt: metadata.receiveTime ? performance.timeOrigin + metadata.receiveTime : 0,
            processing: metadata.processingDuration ?? 0,
          });
        }
        probe.bright = bright;
      } catch (error) {
        probe.errors += 1;
        probe.lastError = String(error);
      } finally {
        frame?.close();
      }
    };
    video.requestVideoFrameCallback(onFrame);
  }, [x, y]);
}

// The viewer page with the moments of its peer connection's setup noted (wall-clock ms): the offer
// set, the answer set, the first candidate of the PC added. With `relayOnly` its peer connections
// use only relay candidates (through the world's TURN server).
export async function openMarkedViewer(world, browser, { relayOnly = false } = {}) {
  const page = await world.newPage(browser);
  await page.addInitScript((relay) => {
    if (relay) {
      const Original = RTCPeerConnection;
      window.RTCPeerConnection = function (config = {}) {
        return new Original({ ...config, iceTransportPolicy: 'relay' });
      };
      window.RTCPeerConnection.prototype = Original.prototype;
    }
    const marks = {};
    window.setupMarks = marks;
    const note = (name) => {
      marks[name] ??= Date.now();
    };
    const proto = RTCPeerConnection.prototype;
    const setRemote = proto.setRemoteDescription;
    proto.setRemoteDescription = function (description) {
      note('offerReceived');
      return setRemote.apply(this, arguments).then((result) => {
        note('offerApplied');
        return result;
      });
    };
    const setLocal = proto.setLocalDescription;
    proto.setLocalDescription = function () {
      return setLocal.apply(this, arguments).then((result) => {
        note('answerMade');
        return result;
      });
    };
    const addCandidate = proto.addIceCandidate;
    proto.addIceCandidate = function () {
      note('firstPcCandidate');
      return addCandidate.apply(this, arguments);
    };
  }, relayOnly);
  await page.goto(world.viewerUrl());
  await signInViewer(page, world.account, { device: 'Test phone', pc: world.pc?.id });
  return page;
}

