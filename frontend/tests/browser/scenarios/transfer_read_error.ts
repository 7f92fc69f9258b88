// The phone is listed, but its apps cannot be read.
import { OLD } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';
export default transfer_scenario({ phones: [OLD], apps: { [OLD.udid]: 'Не удалось связаться с iPhone. Переподключите кабель.' } });
