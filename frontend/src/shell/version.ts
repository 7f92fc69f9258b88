/** The version the interface shows; the same as the package's and the application's. */
export const APP_VERSION = '0.14.43';
