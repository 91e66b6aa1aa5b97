// What every view keeps between the shell's mount and unmount.
import { api } from './request.js';
import { el } from './util.js';

// The mount that holds work a way out would lose, and its check (see
// `Visit.guard`).
let guarded = null;

// The question to ask before the current view is left, or '' when leaving
// loses nothing. The shell asks it on every way out.
export function leaveQuestion() {
  return guarded && guarded.visit.here(guarded.view) ? guarded.check() : '';
}

// One view's visit: the box it was mounted in, so that a reply that comes
// after the view was left (or mounted again) is dropped; its one waiting
// timer; and what it stops on leaving. `show(view, context)` draws the view
// into its box, at mount and on each refresh; `leave()` stops what the view
// started (charts, streams). A view exports `mount` and `unmount` of its visit.
export class Visit {
  #root = null;
  #context = null;
  #timer = null;
  #latest = 0;

  constructor(show, leave) {
    this.show = show;
    this.leave = leave;
  }

  mount = (view, context) => {
    this.#root = view;
    this.#context = context;
    return this.show(view, context);
  };

  unmount = () => {
    this.#root = null;
    this.#latest += 1;
    this.cancel();
    if (this.leave) this.leave();
  };

  // Whether `view` is the box of the current mount.
  here(view) {
    return this.#root === view;
  }

  // A check for the reply to a request made now: true while the view is
  // current and no later request has asked for a check since.
  latest(view) {
    const ticket = ++this.#latest;
    return () => this.here(view) && ticket === this.#latest;
  }

  // While `view` is the current mount, `check()` gives the question to ask
  // before it is left ('' when nothing would be lost).
  guard(view, check) {
    guarded = { visit: this, view, check };
  }

  // Runs `run` after `ms`, in place of whatever was waiting.
  after(ms, run) {
    this.cancel();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      run();
    }, ms);
  }

  cancel() {
    clearTimeout(this.#timer);
    this.#timer = null;
  }

  // Shows the view again now, if it is still current; a failure leaves it as
  // it is.
  async refresh(view) {
    if (!this.here(view)) return;
    try {
      await this.show(view, this.#context);
    } catch {
      // the view stays as it was
    }
  }

  // Shows the view again after `ms`, in place of a refresh already waiting.
  later(view, ms) {
    this.after(ms, () => this.refresh(view));
  }

  // The same, unless a refresh is already waiting.
  poll(view, ms) {
    if (this.#timer === null) this.later(view, ms);
  }
}

// The sites of the views about one site, or null when the view was left
// meanwhile or there are none (then `empty` is shown).
export async function loadSites(visit, view, empty) {
  const d = await api('/api/sites');
  if (!visit.here(view)) return null;
  const sites = d.sites || [];
  if (sites.length === 0) {
    view.replaceChildren(el('p', { class: 'muted' }, empty));
    return null;
  }
  return sites;
}
