// The sign-in commands: the interactive sign-in, its first-login preparation,
// the keyboard layout beside the fields, and the logout.
import type { LoginStatus, PrepareStatus } from './records';

declare module '../ipc/commands_map' {
  interface Commands {
    apple_login_begin: { args: Record<string, never>; result: LoginStatus };
    apple_login_input: { args: { sessionId: number; value: string }; result: null };
    apple_login_status: { args: Record<string, never>; result: LoginStatus };
    apple_login_cancel: { args: { sessionId: number }; result: null };
    apple_login_diagnostics: { args: Record<string, never>; result: string };
    login_prepare_status: { args: Record<string, never>; result: PrepareStatus };
    login_prepare_retry: { args: Record<string, never>; result: null };
    keyboard_layout: { args: Record<string, never>; result: string | null };
  }
}
export {};
