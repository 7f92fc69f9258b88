// The logout preference: keepLogin true keeps the Apple ID signed in after a transfer.
declare module '../ipc/commands_map' {
  interface Commands {
    set_logout_preference: { args: { keepLogin: boolean }; result: null };
  }
}
export {};
