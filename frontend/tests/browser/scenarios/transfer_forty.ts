// The pair with forty apps on the old phone: the list runs on under the dock.
import { app, NEW, OLD, SOURCE_APPS, TARGET_APPS } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';
// Ids ending in an even digit: offered by the stand-in storefronts, so all land in «Нет на телефоне».
const more = Array.from({ length: 34 }, (_, i) => app(`com.example.more${i}`, `Приложение ${i + 1}`, String(200000 + 2 * i)));
export default transfer_scenario({ phones: [NEW, OLD], apps: { [OLD.udid]: [...SOURCE_APPS, ...more], [NEW.udid]: TARGET_APPS } });
