// The device watch's command, not yet in the shared map.
declare module '../ipc/commands_map' {
  interface Commands {
    start_device_watch: { args: Record<string, never>; result: boolean };
  }
}
export {};
