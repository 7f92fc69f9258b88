import { store_availability } from '../ipc/commands';
import { chunks, STORE_IDS_PER_CALL } from './library_view';

/** The App Store ids that the cached availability marks "notFound" in both storefronts. */
export async function read_not_in_store(ids: readonly string[]): Promise<Set<string>> {
  const ask = async (country: 'ru' | 'us') => {
    // The command takes at most a thousand ids; a failed part counts as no answer for its ids.
    const parts = await Promise.all(
      chunks(ids, STORE_IDS_PER_CALL).map((part) => store_availability(part, country, true).catch(() => [])),
    );
    return new Set(parts.flat().filter((r) => r.status === 'notFound').map((r) => r.appStoreId));
  };
  const [ru, us] = await Promise.all([ask('ru'), ask('us')]);
  return new Set([...ru].filter((id) => us.has(id)));
}
