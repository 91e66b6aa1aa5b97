// Placeholder until the view is built.
import { el } from './util.js';

export const title = 'Backups';

export function mount(root) {
  root.append(el('p', { class: 'muted' }, 'Coming soon.'));
}
