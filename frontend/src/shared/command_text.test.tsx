import { render } from 'preact';
import { describe, expect, it } from 'vitest';
import { keep_commands } from './command_text';

describe('keep_commands', () => {
  // The fault: the usbmuxd advice broke «sudo systemctl start / usbmuxd» across two lines.
  const cases: Array<[string, string[], string]> = [
    [
      'Запустите её командой «sudo systemctl start usbmuxd» или подключите iPhone заново.',
      ['«sudo systemctl start usbmuxd»'],
      'a command line in the middle of the advice',
    ],
    ['«apt install usbmuxd», затем «sudo systemctl start usbmuxd»', ['«apt install usbmuxd»', '«sudo systemctl start usbmuxd»'], 'two commands, one at the start'],
    ['Нажмите «Доверять» на телефоне.', [], 'a quoted Russian name is no command'],
    ['Откройте «iTunes».', [], 'a single Latin word is a name, not a command line'],
    ['Подключение к iPhone недоступно.', [], 'no quotes at all'],
  ];
  it.each(cases)('%s', (text, commands, _why) => {
    const box = document.createElement('p');
    render(keep_commands(text), box);
    expect([...box.querySelectorAll('.qd-cmd')].map((s) => s.textContent)).toEqual(commands);
    // Copied as a whole, the message is the text the back end sent: no sign added, no space changed.
    expect(box.textContent).toBe(text);
  });
});
