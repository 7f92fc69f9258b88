// A pair with 3,000 apps on the old phone: the first draw of the whole list.
import { app, NEW, OLD } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';
const apps = Array.from({ length: 3000 }, (_, i) => app(`com.example.app${i}`, `Приложение ${i}`, String(100000 + i)));
export default transfer_scenario({ phones: [OLD, NEW], apps: { [OLD.udid]: apps, [NEW.udid]: [] } });
