// Evaluated before anything of the page: the shell's global must exist when
// the event hub loads, as it does under the real shell.
import { install_fake_backend, prepare_shell_global, Refusal } from '../support/fake_backend';

prepare_shell_global();

export const backend = install_fake_backend({
  list_devices: () => [
    { udid: '00008110-000A1B2C3D4E5F60', name: 'iPhone Анны', model: 'iPhone14,5', iosVersion: '17.5', accessible: true, activationDate: null },
    { udid: '00008120-00112233AABBCCDD', name: 'Новый', model: 'iPhone17,3', iosVersion: '18.1', accessible: false, activationDate: null },
  ],
  apple_account: () => {
    throw new Refusal({ code: 'missing_tool', message: 'Вход в аккаунт недоступен: программа не найдена.' });
  },
});

// The browser test drives events through this.
(window as unknown as { __fake: typeof backend }).__fake = backend;
