import { afterEach, describe, expect, it } from 'vitest';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { click, mount, settle } from '../../tests/support/render';
import { RestartNotice, use_restart_notice } from './RestartNotice';

let backend: FakeBackend;
afterEach(() => backend.uninstall());

// The transfer page's use of the notice: at its head, while no new transfer runs.
function Page({ running }: { running: boolean }) {
  const restart = use_restart_notice(running);
  return <main>{restart.shown && <RestartNotice onClose={restart.close} />}</main>;
}

const notice = () => document.querySelector('.qd-restartnote');

describe('the notice after the page came back', () => {
  it('is shown only when the back end says the page before died under a transfer', async () => {
    const cases: Array<{ answer: () => unknown; shown: boolean; why: string }> = [
      { answer: () => true, shown: true, why: 'a transfer was stopped by the page’s end' },
      { answer: () => false, shown: false, why: 'a normal start, or the answer already taken' },
      {
        answer: () => {
          throw new Refusal({ code: 'x', message: 'нет' });
        },
        shown: false,
        why: 'a failed question',
      },
    ];
    for (const c of cases) {
      backend = install_fake_backend({ page_run_stopped: c.answer });
      const view = mount(<Page running={false} />);
      await settle();
      expect(backend.commands(), c.why).toEqual(['page_run_stopped']);
      expect(notice() !== null, c.why).toBe(c.shown);
      if (c.shown) {
        expect(notice()!.textContent, c.why).toBe(
          'Перенос остановлен: окно программы перезапустилось.Что успели сделать — на странице «История».',
        );
      }
      view.unmount();
      backend.uninstall();
    }
  });

  it('goes when the person closes it or a new transfer starts; drawing again asks nothing', async () => {
    backend = install_fake_backend({ page_run_stopped: () => true });
    const closed = mount(<Page running={false} />);
    await settle();
    click(notice()!.querySelector('button[aria-label="Закрыть"]'));
    expect(notice()).toBeNull();
    closed.rerender(<Page running={false} />);
    await settle();
    expect(notice()).toBeNull();
    closed.unmount();

    const overtaken = mount(<Page running={false} />);
    await settle();
    expect(notice()).not.toBeNull();
    overtaken.rerender(<Page running={true} />);
    expect(notice()).toBeNull();
    overtaken.rerender(<Page running={false} />);
    await settle();
    expect(notice()).toBeNull();
    expect(backend.commands()).toEqual(['page_run_stopped', 'page_run_stopped']);
  });
});
