// The panel's own dialogs in place of the browser's alert, confirm and
// prompt: a modal <dialog>, one at a time, focus kept inside; Escape and
// Cancel close it.
import { el } from './util.js';

let queue = Promise.resolve();
let made = 0;

function focusables(dialog) {
  return [...dialog.querySelectorAll('input, button')].filter((n) => !n.disabled);
}

// Tab and Shift+Tab go round the dialog's own controls.
function trapFocus(dialog, event) {
  if (event.key !== 'Tab') return;
  const list = focusables(dialog);
  event.preventDefault();
  if (list.length === 0) return;
  const at = list.indexOf(document.activeElement);
  const next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at + 1) % list.length;
  list[next].focus();
}

// kind: 'alert', 'confirm' or 'prompt'; `matches` (prompts only) keeps OK
// disabled until the typed text passes it. Resolves with the typed text (or
// true) on OK, null on Cancel or Escape.
function show(kind, text, matches) {
  return new Promise((resolve) => {
    made += 1;
    const id = `dialog-text-${made}`;
    const message = el('p', { class: 'dialog-text', id }, text);
    const input = kind === 'prompt'
      ? el('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', 'aria-labelledby': id })
      : null;
    const ok = el('button', { type: 'submit', class: 'btn', value: 'ok' }, 'OK');
    const cancel = kind === 'alert' ? null : el('button', { type: 'button', class: 'btn secondary', value: 'cancel' }, 'Cancel');
    const form = el('form', null, message, input, el('div', { class: 'dialog-buttons' }, cancel, ok));
    const dialog = el('dialog', {
      class: 'dialog', role: kind === 'prompt' ? 'dialog' : 'alertdialog', 'aria-labelledby': id, 'data-kind': kind,
    }, form);
    let answer = null;
    if (matches) {
      ok.disabled = true;
      input.addEventListener('input', () => { ok.disabled = !matches(input.value); });
    }
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (matches && !matches(input.value)) return;
      answer = input ? input.value : true;
      dialog.close();
    });
    if (cancel) cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('keydown', (event) => trapFocus(dialog, event));
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    (input || ok).focus();
  });
}

function later(kind, text, matches) {
  const shown = queue.then(() => show(kind, text, matches));
  queue = shown.catch(() => {});
  return shown;
}

// A message with one OK button.
export async function tell(text) {
  await later('alert', text);
}

// OK or Cancel: true for OK.
export async function ask(text) {
  return (await later('confirm', text)) !== null;
}

// A text: what was typed, or null for Cancel.
export function askText(text) {
  return later('prompt', text);
}

// A typed confirmation: OK is enabled only while the typed text, trimmed
// (and lower-cased with anyCase), equals `expected`. The text as typed, or
// null for Cancel.
export function askTyped(text, expected, { anyCase = false } = {}) {
  return later('prompt', text, (typed) => (anyCase ? typed.trim().toLowerCase() : typed.trim()) === expected);
}
