// Three phones: a warning, only the first two are read, no start.
import { NEW, OLD, phone, SOURCE_APPS, TARGET_APPS } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';
const third = phone('00008030-0000000000000003', { model: 'iPhone12,1', name: 'Третий' });
export default transfer_scenario({ phones: [OLD, NEW, third], apps: { [OLD.udid]: SOURCE_APPS, [NEW.udid]: TARGET_APPS, [third.udid]: [] } });
