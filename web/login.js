// Sign-in form: posts the two fields as typed and goes to the panel on success.
import { send } from './request.js';

const form = document.getElementById('signin');
const error = document.getElementById('error');
const button = form.querySelector('button');
const password = document.getElementById('password');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  button.disabled = true;
  error.textContent = '';
  try {
    const res = await send('/api/login', {
      username: document.getElementById('username').value,
      password: password.value,
    });
    if (res.ok) {
      location.replace('/');
      return;
    }
    const reply = await res.json().catch(() => null);
    error.textContent = (reply && reply.error) || 'Sign-in failed.';
  } catch {
    error.textContent = 'Cannot reach the server.';
  }
  button.disabled = false;
  password.select();
});
