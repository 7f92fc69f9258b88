import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, settle } from '../../tests/support/render';

// The shell's subscription answers late; control exactly when.
const pending: Array<{ resolve: (stop: () => void) => void; handler: (p: unknown) => void }> = [];
vi.mock('./bridge', () => ({
  listen: (_name: string, handler: (p: unknown) => void) =>
    new Promise<() => void>((resolve) => pending.push({ resolve, handler })),
}));

const { use_event } = await import('./use_event');

function Listener({ onEvent }: { onEvent: (p: unknown) => void }) {
  use_event('device-connection-changed', onEvent);
  return null;
}

afterEach(() => {
  pending.length = 0;
});

describe('use_event', () => {
  it('ends a subscription at once when it arrives after the component went away', async () => {
    const view = mount(<Listener onEvent={() => {}} />);
    expect(pending).toHaveLength(1);
    view.unmount();
    const stop = vi.fn();
    pending[0]!.resolve(stop);
    await settle();
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it('ends the subscription when the component goes away', async () => {
    const got: unknown[] = [];
    const view = mount(<Listener onEvent={(p) => got.push(p)} />);
    const stop = vi.fn();
    pending[0]!.resolve(stop);
    await settle();
    pending[0]!.handler('first');
    view.unmount();
    expect(stop).toHaveBeenCalledTimes(1);
    pending[0]!.handler('late');
    expect(got).toEqual(['first']);
  });

  it('calls the latest handler without subscribing again', async () => {
    const got: string[] = [];
    const view = mount(<Listener onEvent={() => got.push('old')} />);
    view.rerender(<Listener onEvent={() => got.push('new')} />);
    pending[0]!.handler(null);
    expect(got).toEqual(['new']);
    expect(pending).toHaveLength(1);
    view.unmount();
  });
});
