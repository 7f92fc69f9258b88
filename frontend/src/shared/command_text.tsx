import type { ComponentChildren } from 'preact';

// A quoted text that starts with a word in Latin letters and goes on after a space is a command line
// the person types («sudo systemctl start usbmuxd»); a quoted name («Доверять») is not.
const COMMAND = /«[a-z][\w.-]* [^«»]+»/g;

/**
 * A message with each command line it quotes kept on one line with its quotes, in one inline box so
 * a flex container lays it out as one text. The text stays as it is, ordinary spaces and all, so a
 * command copied from it runs when pasted into a terminal.
 */
export function keep_commands(text: string): ComponentChildren {
  const out: ComponentChildren[] = [];
  let at = 0;
  for (const found of text.matchAll(COMMAND)) {
    out.push(text.slice(at, found.index), <span class="qd-cmd">{found[0]}</span>);
    at = found.index! + found[0].length;
  }
  out.push(text.slice(at));
  return <span>{out}</span>;
}
