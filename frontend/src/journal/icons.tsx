// The journal's own line pictures, drawn like the shared ones.
import { Svg } from '../shared/icons';

interface IconProps {
  size?: number;
  class?: string;
}

export const CalendarIcon = (p: IconProps) => (
  <Svg {...p}>
    <rect x="4" y="5" width="16" height="15" rx="2.5" />
    <path d="M4 10h16M8.5 3v4M15.5 3v4" />
  </Svg>
);

export const SearchIcon = (p: IconProps) => (
  <Svg {...p}>
    <circle cx="11" cy="11" r="6.5" />
    <path d="M16 16l4 4" />
  </Svg>
);

export const ChevronLeftIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M15 6l-6 6 6 6" />
  </Svg>
);

export const PlaceholderIcon = (p: IconProps) => (
  <Svg {...p}>
    <rect x="4.5" y="4.5" width="15" height="15" rx="4" stroke-dasharray="3 2.4" />
  </Svg>
);

export const LibraryIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M5 4h4v16H5zM10 4h4v16h-4z" />
    <path d="M15 5.2l3.8-1 3 14.8-3.9 1z" />
  </Svg>
);

export const PhoneIcon = (p: IconProps) => (
  <Svg {...p}>
    <rect x="6.5" y="2.5" width="11" height="19" rx="2.5" />
    <path d="M10.5 18.5h3" />
  </Svg>
);

export const EmptyJournalPicture = () => (
  <svg class="h-pic" width="96" height="72" viewBox="0 0 96 72" fill="none" aria-hidden="true" focusable="false">
    <rect x="10" y="8" width="30" height="56" rx="7" stroke="currentColor" stroke-width="2" />
    <rect x="56" y="8" width="30" height="56" rx="7" stroke="currentColor" stroke-width="2" />
    <path d="M44 36h8M48 32l4 4-4 4" stroke="var(--qd-accent)" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" />
    <rect x="16" y="18" width="8" height="8" rx="2.5" fill="var(--qd-accent-soft)" />
    <rect x="26" y="18" width="8" height="8" rx="2.5" fill="var(--qd-accent-soft)" />
    <rect x="16" y="30" width="8" height="8" rx="2.5" fill="var(--qd-accent-soft)" />
  </svg>
);
