// The stand-in page, served until the front end is built: it shows that commands and events reach
// the program, speaking to the shell exactly as the front end does.
const shell = window.__TEZMAR__;
const listeners = new Map();
if (shell) {
  const pending = shell.pending || [];
  shell.pending = [];
  shell.deliver = (name, payload) => (listeners.get(name) || []).forEach((f) => f(payload));
  pending.forEach(([name, payload]) => shell.deliver(name, payload));
}

async function invoke(command, args) {
  const response = await fetch('ipc://localhost/' + command, {
    method: 'POST',
    body: JSON.stringify(args || {}),
    headers: { 'Content-Type': 'application/json' },
  });
  const value = JSON.parse(await response.text());
  if (response.status !== 200) throw value;
  return value;
}

const names = {
  idevice_id: 'Список iPhone (idevice_id)',
  ideviceinfo: 'Сведения об iPhone (ideviceinfo)',
  ideviceinstaller: 'Установка приложений (ideviceinstaller)',
  ipatool: 'App Store (ipatool)',
};

invoke('inspect_environment')
  .then((tools) => {
    const list = document.getElementById('tools');
    list.replaceChildren(
      ...tools.map((tool) => {
        const item = document.createElement('li');
        item.textContent = (names[tool.name] || tool.name) + ': ' + (tool.available ? 'есть' : 'нет');
        item.className = tool.available ? 'yes' : 'no';
        return item;
      }),
    );
  })
  .catch(() => {
    document.getElementById('tools').textContent = 'Программа не ответила.';
  });

invoke('keyboard_layout')
  .then((name) => {
    document.getElementById('layout').textContent = name || 'неизвестна';
  })
  .catch(() => {
    document.getElementById('layout').textContent = 'неизвестна';
  });
