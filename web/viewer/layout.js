// The viewing screen's frame: full screen on request, and on a phone on its side the controls kept
// behind a handle at the edge so that the picture has the whole width, coming back over it.

export class Layout {
  constructor({ main, handle, fullScreen }) {
    Object.assign(this, { main, handle, fullScreen });
    handle.addEventListener('click', () => this.showControls(!main.classList.contains('controls-open')));
    fullScreen.hidden = !document.fullscreenEnabled;
    fullScreen.addEventListener('click', () => this.toggleFullScreen());
    document.addEventListener('fullscreenchange', () => {
      fullScreen.setAttribute('aria-pressed', String(Boolean(document.fullscreenElement)));
    });
  }

  showControls(on) {
    this.main.classList.toggle('controls-open', on);
    this.handle.setAttribute('aria-expanded', String(on));
  }

  async toggleFullScreen() {
    if (document.fullscreenElement) {
      await document.exitFullscreen().catch(() => {});
      return;
    }
    try {
      await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
    } catch {
      return; // refused (no user gesture, or not allowed in this frame): the page stays as it was
    }
    // A wide picture is best seen sideways; browsers that do not lock simply refuse.
    await screen.orientation?.lock?.('landscape').catch(() => {});
  }
}
