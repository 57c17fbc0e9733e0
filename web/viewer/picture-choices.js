// How the user likes each PC's picture, remembered on the device per PC: its quality (a menu whose
// choice the PC hears on every new channel) and whether it rests filling the view or fitted into it.

// One remembered choice per PC. A private window may refuse storage: the choice then holds for this
// visit only.
export class PcSetting {
  constructor(prefix, fallback) {
    Object.assign(this, { prefix, fallback });
    this.visit = new Map();
  }

  // What this visit chose comes first: storage may hold an older choice that it refused to replace.
  get(id) {
    if (this.visit.has(id)) return this.visit.get(id);
    try {
      return localStorage.getItem(this.prefix + id) || this.fallback;
    } catch {
      return this.fallback;
    }
  }

  set(id, value) {
    this.visit.set(id, value);
    try {
      localStorage.setItem(this.prefix + id, value);
    } catch {
      // kept for this visit above
    }
  }
}

export class PictureChoices {
  // `pc()` is the PC on the page or null; `send(message)` reaches it.
  constructor({ qualityButton, qualityPanel, qualityList, fillButton, zoom, pc, send }) {
    Object.assign(this, { qualityButton, qualityList, fillButton, zoom, pc, send });
    this.quality = new PcSetting('kavri-quality:', 'auto');
    this.resting = new PcSetting('kavri-view:', 'fit');
    qualityButton.addEventListener('click', () => {
      qualityPanel.hidden = !qualityPanel.hidden;
      qualityButton.setAttribute('aria-pressed', String(!qualityPanel.hidden));
    });
    for (const button of qualityList.querySelectorAll('[data-quality]')) {
      button.addEventListener('click', () => {
        const id = this.pc()?.id;
        if (!id) return;
        this.quality.set(id, button.dataset.quality);
        this.sendQuality();
      });
    }
    fillButton.addEventListener('click', () => {
      const id = this.pc()?.id;
      const fill = !zoom.fill;
      if (id) this.resting.set(id, fill ? 'fill' : 'fit');
      this.showFill(fill);
    });
  }

  // A PC opened on the page: its picture as the user left it.
  open(id) {
    this.showQuality(this.quality.get(id));
    this.showFill(this.resting.get(id) === 'fill');
  }

  showQuality(level) {
    for (const button of this.qualityList.querySelectorAll('[data-quality]')) {
      button.setAttribute('aria-checked', String(button.dataset.quality === level));
    }
    this.qualityButton.lastChild.textContent =
      this.qualityList.querySelector(`[data-quality="${level}"]`)?.firstChild.textContent ?? 'Auto';
  }

  sendQuality() {
    const id = this.pc()?.id;
    if (!id) return;
    const level = this.quality.get(id);
    this.showQuality(level);
    this.send({ t: 'quality', level });
  }

  showFill(fill) {
    this.zoom.setFill(fill);
    this.fillButton.setAttribute('aria-pressed', String(fill));
  }
}
