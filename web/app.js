// The panel's shell until the views arrive: who is signed in, and sign-out.
const who = document.getElementById('who');

const me = await fetch('/api/me');
if (me.status === 401) {
  window.location.assign('/login');
} else {
  const answer = await me.json();
  who.textContent = `${answer.user.name} (${answer.user.role}), version ${answer.version}`;
}

document.getElementById('signout').addEventListener('click', async () => {
  await fetch('/api/logout', { method: 'POST', headers: { 'X-KOVO': '1' } });
  window.location.assign('/login');
});
