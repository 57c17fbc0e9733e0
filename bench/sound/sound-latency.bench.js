// Sound latency of the whole product on one machine: tone bursts of 300 ms, starting 1.5–1.7 s apart
// (so that a late, stretched burst has ended before the next starts), are written into a private
// PulseAudio's default sink through one low-latency pacat stream (20 ms buffer); the bench notes the
// wall-clock time right before it hands each burst to pacat. The viewer page (headless Chromium)
// polls an AnalyserNode on the received track every few milliseconds and notes the wall-clock time at
// which the sound turns loud. Onset → heard is the latency; it includes pacat's and Pulse's own
// buffering (up to about 20 ms) and the page's polling (a few ms).
// Run: bench/sound/run <build folder>

import { test } from 'node:test';
import { Process, World, percentile, until, viewerStats } from '../../tests/e2e/harness.js';
import { startDisplay, startPulse, startSharingHost } from '../../tests/e2e/product.js';

const ONSETS = Number(process.env.KAVRI_SOUND_ONSETS || 30);
const RATE = 48000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A 1000 Hz burst of `ms` milliseconds, mono s16le.
function burst(ms) {
  const samples = new Int16Array((RATE * ms) / 1000);
  for (let i = 0; i < samples.length; ++i) samples[i] = Math.round(10000 * Math.sin((2 * Math.PI * 1000 * i) / RATE));
  return Buffer.from(samples.buffer);
}

// Notes each quiet → loud change of the received sound with its wall-clock time.
async function installProbe(page) {
  await page.evaluate(() => {
    const video = document.getElementById('screen');
    const context = new AudioContext();
    const analyser = context.createAnalyser();
    analyser.fftSize = 256;
    context.createMediaStreamSource(video.srcObject).connect(analyser);
    const samples = new Float32Array(analyser.fftSize);
    const probe = { onsets: [], loud: false, polls: 0, context, analyser };
    window.soundProbe = probe;
    setInterval(() => {
      analyser.getFloatTimeDomainData(samples);
      let peak = 0;
      for (const s of samples) peak = Math.max(peak, Math.abs(s));
      probe.polls += 1;
      // Hysteresis: a burst peaks near 0.3, Opus's silence stays far below 0.01.
      if (!probe.loud && peak > 0.1) {
        probe.loud = true;
        probe.onsets.push(performance.timeOrigin + performance.now());
      } else if (probe.loud && peak < 0.02) {
        probe.loud = false;
      }
    }, 2);
  });
}

async function measure(run) {
  let result;
  await World.run(`sound-latency-${run}`, async (world) => {
    await world.startPlatform();
    const display = await startDisplay(world);
    const pulse = await startPulse(world);
    const host = await startSharingHost(world, { ...display, env: { ...display.env, PULSE_SERVER: pulse.server } });
    await host.waitFor(/audio: capturing the PC's sound/, { timeoutMs: 20000 });
    const browser = await world.launchBrowser();
    const page = await world.openViewer(browser);
    await until(async () => (await viewerStats(page)).audioPackets >= 50, { what: 'audio packets', timeoutMs: 20000 });
    await installProbe(page);

    const player = world.track(new Process('pacat', '/usr/bin/pacat',
      ['--playback', '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=20'],
      { logDir: world.logDir, env: { PULSE_SERVER: pulse.server } }));
    // One burst first, unmeasured: the stream connects and the page's probe starts working.
    player.child.stdin.write(burst(300));
    await until(() => page.evaluate(() => window.soundProbe.onsets.length > 0), { what: 'the first burst heard', timeoutMs: 20000 });
    await sleep(1000);

    const written = [];
    const tone = burst(300);
    for (let i = 0; i < ONSETS; ++i) {
      written.push(Date.now());
      player.child.stdin.write(tone);
      await sleep(1500 + Math.random() * 200);
    }
    await sleep(1000);
    const probe = await page.evaluate(() => ({ onsets: window.soundProbe.onsets, polls: window.soundProbe.polls }));
    // The page's share: how long received audio waited in Chromium's jitter buffer on average.
    const jitterBufferMs = await page.evaluate(async () => {
      const stats = await window.kavriViewer.session.pc.getStats();
      let ms = NaN;
      stats.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'audio') ms = (1000 * (r.jitterBufferDelay || 0)) / (r.jitterBufferEmittedCount || 1);
      });
      return ms;
    });
    const latencies = [];
    let missed = 0;
    for (const at of written) {
      const heard = probe.onsets.find((o) => o >= at);
      if (heard === undefined || heard - at > 800) missed += 1;
      else latencies.push(heard - at);
    }
    result = {
      run,
      onsets: written.length,
      measured: latencies.length,
      missed,
      // More than one per burst when the page hears a burst break up (its jitter buffer stretching it).
      heardOnsets: probe.onsets.length - 1,
      p50: percentile(latencies, 50),
      p95: percentile(latencies, 95),
      min: Math.min(...latencies),
      max: Math.max(...latencies),
      jitterBufferMs,
    };
  });
  return result;
}

test('sound latency: tone onset written to Pulse → heard in the page', { timeout: 600000 }, async () => {
  const r = await measure(1);
  console.log(`sound-latency ${JSON.stringify(r)}`);
  console.log(`sound-latency: p50 ${r.p50.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms, min ${r.min.toFixed(1)} ms, ` +
    `max ${r.max.toFixed(1)} ms over ${r.measured}/${r.onsets} onsets (${r.missed} missed, ${r.heardOnsets} onsets heard); ` +
    `the page's jitter buffer ${r.jitterBufferMs.toFixed(1)} ms on average`);
});
