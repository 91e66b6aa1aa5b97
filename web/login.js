// Sign-in page: posts the form as JSON and goes to the panel on success.
const form = document.getElementById('signin');
const message = document.getElementById('message');

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  message.textContent = '';
  const data = new FormData(form);
  const response = await fetch('/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-KOVO': '1' },
    body: JSON.stringify({ username: data.get('username'), password: data.get('password') }),
  });
  if (response.ok) {
    window.location.assign('/');
    return;
  }
  const answer = await response.json().catch(() => ({}));
  message.textContent = answer.error || 'Sign-in failed.';
});
