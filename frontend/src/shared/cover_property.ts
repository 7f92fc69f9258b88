// The root's custom property that says how much of the window's bottom the dock and the toast over
// it cover: set by the covers as they are laid out, read by whatever must know what shows.
export const COVER_PROPERTY = '--qd-bottom-cover';
