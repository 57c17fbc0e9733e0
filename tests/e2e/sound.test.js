// The real kavri-host sending the PC's sound from a private PulseAudio server to the viewer page:
// silence still flows as steady Opus packets, the phone's Sound button stops and resumes them, and a
// tone played on the PC is the tone the phone hears; a shared window brings only its own program's
// sound, a shared monitor the whole PC's.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Process, World, sendControl, until, viewerStats } from './harness.js';
import { startDisplay, startPulse, startSharingHost, startXWindow } from './product.js';

// The received sound's spectrum now (dB per bin), by a WebAudio analyser on the page's stream.
async function spectrum(page) {
  return page.evaluate(() => {
    const video = document.getElementById('screen');
    if (!window.soundProbe) {
      const context = new AudioContext();
      const analyser = context.createAnalyser();
      analyser.fftSize = 8192;
      analyser.smoothingTimeConstant = 0;
      context.createMediaStreamSource(video.srcObject).connect(analyser);
      window.soundProbe = { context, analyser };
    }
    const { context, analyser } = window.soundProbe;
    const bins = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(bins);
    return { bins: Array.from(bins), binHz: context.sampleRate / analyser.fftSize };
  });
}

// The frequency (Hz) of the strongest bin of the received sound; 0 while it hears nothing.
async function loudestFrequency(page) {
  const { bins, binHz } = await spectrum(page);
  let best = 0;
  for (let i = 1; i < bins.length; ++i) if (bins[i] > bins[best]) best = i;
  return bins[best] > -80 ? { hz: best * binHz, bin: binHz } : { hz: 0, bin: 0 };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function audioPackets(page) {
  return (await viewerStats(page)).audioPackets;
}

// Waits until no audio packet arrives for a second and a half.
async function untilQuiet(page) {
  await until(async () => {
    const before = await audioPackets(page);
    await sleep(1500);
    return (await audioPackets(page)) === before;
  }, { what: 'the audio packets to stop', timeoutMs: 20000 });
}

test('the PC\'s sound reaches the phone as steady packets, the Sound button stops and resumes them, and a tone is heard', { timeout: 120000 }, () =>
  World.run('sound', async (world) => {
    await world.startPlatform();
    const display = await startDisplay(world);
    const pulse = await startPulse(world);
    const host = await startSharingHost(world, { ...display, env: { ...display.env, PULSE_SERVER: pulse.server } });
    await host.waitFor(/audio: capturing the PC's sound \(48000 Hz, 2 ch, float\)/, { timeoutMs: 20000 });

    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await host.waitFor(/session: control open/, { timeoutMs: 20000 });
    await until(async () => (await audioPackets(page)) >= 50, { what: 'audio packets', timeoutMs: 20000 });
    // Nothing plays: silent frames still come every 20 ms (generous bounds for a busy machine).
    const start = await audioPackets(page);
    const since = performance.now();
    await sleep(4000);
    const rate = ((await audioPackets(page)) - start) / ((performance.now() - since) / 1000);
    assert.ok(rate > 25 && rate < 75, `about 50 packets/s, got ${rate.toFixed(1)}`);

    assert.equal(await page.textContent('#sound small'), 'on');
    assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'true');
    await page.click('#sound');  // playing: the button switches it off, and says it is off
    assert.equal(await page.textContent('#sound small'), 'muted');
    assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'false');
    assert.ok(await page.isVisible('#sound-mark'), 'a mark says the sound is off');
    await untilQuiet(page);

    const stopped = await audioPackets(page);
    await page.click('#sound');
    assert.ok(!(await page.isVisible('#sound-mark')));
    await until(async () => (await audioPackets(page)) >= stopped + 25, { what: 'the audio packets to resume', timeoutMs: 20000 });

    // A 440 Hz tone played into the default sink is what the phone hears.
    const tone = new Int16Array(44100 * 30);
    for (let i = 0; i < tone.length; ++i) tone[i] = Math.round(10000 * Math.sin((2 * Math.PI * 440 * i) / 44100));
    const file = join(world.logDir, 'tone.raw');
    writeFileSync(file, Buffer.from(tone.buffer));
    world.track(new Process('pacat', '/usr/bin/pacat',
      ['--playback', '--raw', '--format=s16le', '--rate=44100', '--channels=1', file],
      { logDir: world.logDir, env: { PULSE_SERVER: pulse.server } }));
    let heard;
    await until(async () => {
      heard = await loudestFrequency(page);
      return heard.hz > 0 && Math.abs(heard.hz - 440) <= heard.bin;
    }, { what: `440 Hz in the phone's sound (last ${JSON.stringify(heard)})`, timeoutMs: 20000 });
  }));

// The level (dB) of the received sound at each of the given frequencies: the strongest of the three
// bins around each.
async function levels(page, frequencies) {
  const { bins, binHz } = await spectrum(page);
  return frequencies.map((hz) => {
    const bin = Math.round(hz / binHz);
    return Math.max(bins[bin - 1], bins[bin], bins[bin + 1]);
  });
}

function toneFile(world, hz) {
  const tone = new Int16Array(44100 * 60);
  for (let i = 0; i < tone.length; ++i) tone[i] = Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / 44100));
  const file = join(world.logDir, `tone-${hz}.raw`);
  writeFileSync(file, Buffer.from(tone.buffer));
  return `/usr/bin/pacat --playback --raw --format=s16le --rate=44100 --channels=1 ${file}`;
}

test('sharing a window sends only the sound of its program, sharing the monitor the whole PC\'s', { timeout: 120000 }, () =>
  World.run('sound-per-app', async (world) => {
    await world.startPlatform();
    const display = await startDisplay(world);
    const pulse = await startPulse(world);
    const pulseEnv = { PULSE_SERVER: pulse.server };
    // The window's own process plays 1000 Hz through a child; an unrelated program plays 440 Hz.
    const app = await startXWindow(world, display, { name: 'app', x: 100, y: 100, width: 320, height: 240, color: '20a020',
      title: 'Playing window', child: toneFile(world, 1000), env: pulseEnv });
    const other = toneFile(world, 440).split(' ');
    world.track(new Process('other', other[0], other.slice(1), { logDir: world.logDir, env: pulseEnv }));
    const host = await startSharingHost(world, { ...display, env: { ...display.env, ...pulseEnv } });
    await host.waitFor(/audio: capturing the PC's sound \(/, { timeoutMs: 20000 });
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await host.waitFor(/session: control open/, { timeoutMs: 20000 });

    let heard;
    const hearing = async (want) => {
      heard = await levels(page, [440, 1000]);
      return want(heard[0] > -60, heard[1] > -60, heard[0] < heard[1] - 40);
    };
    await until(() => hearing((low, high) => low && high), { what: `both tones while the monitor is shared (last ${heard})`, timeoutMs: 20000 });

    await page.click('#sources');
    await page.waitForSelector(`#source-list button[data-source="${app.id}"]`, { timeout: 20000 });
    const from = host.mark();
    await page.click(`#source-list button[data-source="${app.id}"]`);
    await host.waitFor(new RegExp(`audio: capturing only the shared app's sound \\(process ${app.child.pid} and its children\\)`), { from, timeoutMs: 20000 });
    await until(() => hearing((low, high, lowGone) => high && lowGone), { what: `only 1000 Hz while the window is shared (last ${heard})`, timeoutMs: 20000 });

    const back = host.mark();
    await sendControl(page, { t: 'pick', id: 'screen' });
    await host.waitFor(/audio: capturing the PC's sound \(/, { from: back, timeoutMs: 20000 });
    await until(() => hearing((low, high) => low && high), { what: `both tones again with the monitor shared (last ${heard})`, timeoutMs: 20000 });
  }));
