// How the user likes each PC's picture, remembered on the device per PC: its quality (a menu whose
// choice the PC hears on every new channel) and whether it rests filling the view or fitted into it.
// A fitted picture that leaves a wide black band (a wide desktop on an upright phone) offers Fill in
// that band, where nothing else is.

const OFFER_BAND_PX = 72; // the least band below the picture that has room for the offer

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
  constructor({ qualityButton, qualityPanel, qualityList, fillButton, fillOffer, zoom, pc, send }) {
    Object.assign(this, { qualityButton, qualityList, fillButton, fillOffer, zoom, pc, send });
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
    fillButton.addEventListener('click', () => this.chooseFill(!zoom.fill));
    fillOffer.addEventListener('click', () => this.chooseFill(true));
    zoom.stage.addEventListener('picturemove', () => this.placeOffer());
  }

  chooseFill(fill) {
    const id = this.pc()?.id;
    if (id) this.resting.set(id, fill ? 'fill' : 'fit');
    this.showFill(fill);
  }

  placeOffer() {
    const g = this.zoom.geometry();
    const band = g ? (g.height - g.sh) / 2 : 0;
    this.fillOffer.hidden = this.zoom.fill || !this.zoom.atRest || band < OFFER_BAND_PX;
    if (!this.fillOffer.hidden) this.fillOffer.style.top = `${g.top + g.height - band / 2}px`;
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
