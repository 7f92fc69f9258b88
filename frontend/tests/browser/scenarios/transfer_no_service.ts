// No phone service on this computer: every question for the phones is refused.
import { Refusal } from '../../support/fake_backend';
import { transfer_scenario } from '../transfer_scenario';

const base = transfer_scenario({ phones: [], apps: {} });
export default {
  handlers: () => ({
    ...base.handlers(),
    connected_device_ids: () => {
      throw new Refusal({
        code: 'apple_driver',
        message: 'Подключение к iPhone недоступно: служба usbmuxd установлена, но не запущена. Запустите её командой «sudo systemctl start usbmuxd» или подключите iPhone заново.',
      });
    },
  }),
};
