// Two phones of one model with screen pictures: the listing order gives the first roles, the
// placeholders found by the reads turn them round.
import { NEW, OLD, SOURCE_APPS, TARGET_APPS } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';

const screen = (colour: string) =>
  'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="390" height="844"><rect width="390" height="844" fill="${colour}"/></svg>`);

const twin = { ...NEW, model: OLD.model };
export default transfer_scenario({
  phones: [twin, OLD],
  apps: { [OLD.udid]: SOURCE_APPS, [twin.udid]: TARGET_APPS },
  previews: { [OLD.udid]: screen('#c0392b'), [twin.udid]: screen('#2471a3') },
});
