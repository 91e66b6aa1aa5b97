// The signed-in login's own password.
import { poster } from './request.js';
import { el, errorGoesOnInput } from './util.js';

export const title = 'Your password';

const post = poster('/api/password');

export function mount(view) {
  const current = el('input', { type: 'password', required: true, autocomplete: 'current-password' });
  const fresh = el('input', { type: 'password', required: true, minlength: 12, autocomplete: 'new-password' });
  const again = el('input', { type: 'password', required: true, minlength: 12, autocomplete: 'new-password' });
  const message = el('p', { class: 'status' });
  const form = el('form', { class: 'card form' },
    el('h2', null, 'Change your password'),
    el('label', { class: 'field' }, el('span', null, 'Current password'), current),
    el('label', { class: 'field' }, el('span', null, 'New password'), fresh,
      el('span', { class: 'hint' }, 'At least 12 characters. A few unrelated words make a strong one.')),
    el('label', { class: 'field' }, el('span', null, 'New password again'), again),
    el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'btn' }, 'Change password')),
    message);
  errorGoesOnInput(form, message);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (fresh.value !== again.value) {
      message.className = 'status error';
      message.textContent = 'The two new passwords are not the same.';
      return;
    }
    const r = await post('', { current: current.value, new: fresh.value });
    if (r.ok) {
      form.reset();
      message.className = 'status';
      message.textContent = 'Changed. Other browsers signed in as you have to sign in again.';
    } else {
      message.className = 'status error';
      message.textContent = r.error;
    }
  });
  view.append(form);
}
