// Sign-in form: posts the two fields as typed and goes to the panel on success.
'use strict';
(() => {
  const form = document.getElementById('signin');
  const error = document.getElementById('error');
  const button = form.querySelector('button');
  const password = document.getElementById('password');

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    button.disabled = true;
    error.textContent = '';
    try {
      const res = await fetch('/api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-KOVO': '1' },
        body: JSON.stringify({
          username: document.getElementById('username').value,
          password: password.value,
        }),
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
})();
