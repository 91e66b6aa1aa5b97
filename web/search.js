// Placeholder until the view is built.
import { el } from './util.js';

export const title = 'Search';

export function mount(root) {
  root.append(el('p', { class: 'muted' }, 'Coming soon.'));
}
