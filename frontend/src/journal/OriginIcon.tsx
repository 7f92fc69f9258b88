import { LibraryIcon, PhoneIcon, PlaceholderIcon } from './icons';

export function OriginIcon({ from }: { from: string | null | undefined }) {
  if (from === 'stub') return <PlaceholderIcon size={14} />;
  if (from === 'lib') return <LibraryIcon size={14} />;
  return <PhoneIcon size={14} />;
}
