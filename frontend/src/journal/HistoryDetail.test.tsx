import { describe, expect, it } from 'vitest';
import { click, mount } from '../../tests/support/render';
import { HistoryDetail } from './HistoryDetail';
import { PhoneGlyph } from './PhoneGlyph';
import type { TransferDetail } from './records';
import { item, run, step, summary } from './test_records';

const maps = (over: Parameters<typeof item>[0] = {}) => item({ bundleId: 'ru.maps', name: 'Карты', ...over });
const taxi = (over: Parameters<typeof item>[0] = {}) => item({ bundleId: 'ru.taxi', name: 'Такси', ...over });
const bank = (over: Parameters<typeof item>[0] = {}) => item({ bundleId: 'ru.bank', name: 'Банк', ...over });

/** Maps lost the phone in attempt 1, attempt 2 never began, attempt 3 installed it; the bank never took part before 3. */
function three_attempts(): TransferDetail {
  return {
    summary: summary({
      state: 'ok',
      attempts: 3,
      source: { model: 'iPhone14,5', label: 'iPhone Анны' },
      from: { src: 3, stub: 0, lib: 0 },
      counts: { all: 3, installed: 3, skipped: 0, failed: 0, cancelled: 0, pending: 0, installing: 0, none: 0 },
    }),
    attempts: [
      run({ id: 'a1', items: [maps({ status: 'failed', errorCode: 'device_disconnected', steps: [step('download', 1), step('install', 2, false)] }), taxi()] }),
      run({ id: 'a2', kind: 'blocked', stage: 'login', reason: 'Вход в Apple ID отменён', items: [maps({ status: 'pending' }), taxi({ status: 'pending', errorCode: 'user_skipped' })] }),
      run({ id: 'a3', items: [maps({ steps: [step('check', 9)] }), bank()] }),
    ],
    apps: [
      { bundleId: 'ru.maps', status: 'installed', attempt: 2 },
      { bundleId: 'ru.taxi', status: 'installed', attempt: 0 },
      { bundleId: 'ru.bank', status: 'installed', attempt: 2 },
    ],
  };
}

const rows = (root: Element) =>
  [...root.querySelectorAll('.h-tr:not(.th)')].map((r) => [r.querySelector('.h-app b')!.textContent, r.querySelector('.h-s')!.textContent]);
const attempt_button = (root: Element, label: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('.h-att')].find((b) => b.querySelector('.t')!.textContent!.startsWith(label))!;

describe('HistoryDetail', () => {
  it('shows every app\'s final state with the attempt that decided it', () => {
    const view = mount(<HistoryDetail detail={three_attempts()} login={null} onBack={() => {}} />);
    expect(rows(view.container)).toEqual([
      ['Карты', 'Установленопопытка 3'],
      ['Такси', 'Установленопопытка 1'],
      ['Банк', 'Установленопопытка 3'],
    ]);
    expect(view.container.querySelector('.h-hero h1')!.textContent).toBe('iPhone Анны → Новый');
    expect(attempt_button(view.container, 'Итог').getAttribute('aria-pressed')).toBe('true');
  });

  it('in a blocked attempt lists every app: its own as not begun, the others as not in it', () => {
    const view = mount(<HistoryDetail detail={three_attempts()} login={null} onBack={() => {}} />);
    click(attempt_button(view.container, 'Попытка 2'));
    expect(rows(view.container)).toEqual([
      ['Карты', 'Не началось'],
      ['Такси', 'Пропущено'],
      ['Банк', 'Не входило в попытку'],
    ]);
    expect(view.container.querySelector('.h-s.bad')!.textContent).toBe('Не началось');
    const notice = view.container.querySelector('.h-notice.bad')!.textContent;
    expect(notice).toBe('Попытка 2 не дошла до установки Вход в Apple ID: вход в Apple ID отменён.Приложения были выбраны, но ничего не скачивалось.');
    expect(attempt_button(view.container, 'Попытка 2').querySelector('.h')!.textContent).toBe('Не началась');
  });

  it('names the later attempt that installed an app lost to a disconnection', () => {
    const view = mount(<HistoryDetail detail={three_attempts()} login={null} onBack={() => {}} />);
    click(attempt_button(view.container, 'Попытка 1'));
    expect(rows(view.container).map((r) => r[0])).toEqual(['Карты', 'Такси']);
    const row = view.container.querySelector<HTMLButtonElement>('.h-tr:not(.th)')!;
    click(row);
    expect(row.getAttribute('aria-expanded')).toBe('true');
    const lines = [...view.container.querySelectorAll('.h-diag > *')].map((n) => n.textContent);
    expect(lines).toEqual(['Телефон отключился', 'Связь с iPhone пропала во время установки.', 'Проверьте кабель и нажмите «Доверять» на телефоне. В попытке 3 приложение установилось.']);
    expect([...view.container.querySelectorAll('.h-steps li')].map((li) => li.className)).toEqual(['s-ok', 's-no', 's-bad', 's-no']);
  });

  it('keeps view and open rows through a live refresh, and closes the rows on a new view', () => {
    const detail = three_attempts();
    const view = mount(<HistoryDetail detail={detail} login={null} onBack={() => {}} />);
    click(attempt_button(view.container, 'Попытка 1'));
    click(view.container.querySelector('.h-tr:not(.th)'));
    view.rerender(<HistoryDetail detail={{ ...three_attempts() }} login={null} onBack={() => {}} />);
    expect(attempt_button(view.container, 'Попытка 1').getAttribute('aria-pressed')).toBe('true');
    expect(view.container.querySelectorAll('.h-detail')).toHaveLength(1);
    click(attempt_button(view.container, 'Итог'));
    expect(view.container.querySelectorAll('.h-detail')).toHaveLength(0);
  });

  it('keeps the problems switch with no problem left, saying so', () => {
    const detail = three_attempts();
    const view = mount(<HistoryDetail detail={detail} login={null} onBack={() => {}} />);
    click(attempt_button(view.container, 'Попытка 1'));
    const toggle = () => view.container.querySelector<HTMLButtonElement>('.h-toggle');
    expect(toggle()!.textContent).toBe('Только проблемные · 1');
    click(toggle());
    expect(rows(view.container)).toEqual([['Карты', 'Телефон отключилсяпопытка 1']]);
    click(attempt_button(view.container, 'Итог'));
    expect(view.container.querySelector('.h-empty')!.textContent).toBe('Проблемных приложений нет.');
    expect(toggle()!.getAttribute('aria-pressed')).toBe('true');
    click(toggle());
    expect(toggle()).toBeNull();
  });

  it('shows a running transfer as running', () => {
    const detail: TransferDetail = {
      summary: summary({ state: 'live', finishedAt: null, counts: { all: 3, installed: 1, skipped: 0, failed: 0, cancelled: 0, pending: 1, installing: 1, none: 0 } }),
      attempts: [run({ running: true, items: [maps(), taxi({ status: 'installing', steps: [step('download', 1)] }), bank({ status: 'pending' })] })],
      apps: [
        { bundleId: 'ru.maps', status: 'installed', attempt: 0 },
        { bundleId: 'ru.taxi', status: 'installing', attempt: 0 },
        { bundleId: 'ru.bank', status: 'pending', attempt: 0 },
      ],
    };
    const view = mount(<HistoryDetail detail={detail} login={null} onBack={() => {}} />);
    expect(view.container.querySelector('.h-pill .qd-spin')).not.toBeNull();
    expect(view.container.querySelector('.h-facts dd')!.textContent).toMatch(/ · идёт$/);
    expect(view.container.querySelector('.h-counts .c-live')!.textContent).toBe('2Осталось');
    expect(view.container.querySelector('.h-tl')).toBeNull();
  });

  it('flags an app bought under another Apple ID than it was installed under', () => {
    const other = { mask: 'b***s@example.com', fp: 'fb' };
    const anna = { mask: 'a***a@example.com', fp: 'fa' };
    const detail: TransferDetail = {
      summary: summary({ login: anna, source: { model: 'iPhone14,5', label: '' }, counts: { all: 1, installed: 0, skipped: 0, failed: 1, cancelled: 0, pending: 0, installing: 0, none: 0 } }),
      attempts: [run({ items: [maps({ status: 'failed', errorCode: 'purchase_account_mismatch', buy: other, use: anna, size: 1_499_999 })] })],
      apps: [{ bundleId: 'ru.maps', status: 'failed', attempt: 0 }],
    };
    const view = mount(<HistoryDetail detail={detail} login={null} onBack={() => {}} />);
    const row = view.container.querySelector('.h-tr:not(.th)')!;
    expect(row.querySelector('.h-flag')!.textContent).toBe('другой');
    click(row);
    const facts = [...view.container.querySelectorAll('.h-kv dt')].map((dt) => [dt.textContent, dt.nextElementSibling!.textContent]);
    expect(facts).toContainEqual(['Размер', '1\u00a0МБ']);
    expect(facts).toContainEqual(['Apple ID покупки', 'b***s@example.comдругой']);
    expect(facts).toContainEqual(['Откуда', 'Со старого iPhone · iPhone 13']);
    expect(view.container.querySelector('.h-diag')!.textContent).toContain('На iPhone 13 приложение скачано под b***s@example.com, а ставили под a***a@example.com.');
  });
});

describe('AppDetail', () => {
  it('adds the App Store state to a refusal when it explains it', () => {
    // The fault: an app refused without a code of its own (status "unavailable") lost the store hint.
    const detail: TransferDetail = {
      summary: summary({ counts: { all: 1, installed: 0, skipped: 0, failed: 1, cancelled: 0, pending: 0, installing: 0, none: 0 } }),
      attempts: [run({ items: [maps({ status: 'unavailable', storeIn: ['us'], storefront: 'ru', size: 120_000 })] })],
      apps: [{ bundleId: 'ru.maps', status: 'failed', attempt: 0 }],
    };
    const view = mount(<HistoryDetail detail={detail} login={null} onBack={() => {}} />);
    click(view.container.querySelector('.h-tr:not(.th)'));
    expect([...view.container.querySelectorAll('.h-diag > *')].map((n) => n.textContent)).toEqual([
      'Apple не выдала',
      'Apple не выдала приложение этому Apple ID.',
      'Возможно, оно недоступно этому аккаунту или нет права на скачивание.',
      'Поставить можно файлом из библиотеки, если он там есть.',
      'Есть только в App Store США, а вход — российский.',
      'Если скачивание не удалось, причина в этом.',
    ]);
    const facts = [...view.container.querySelectorAll('.h-kv dt')].map((dt) => [dt.textContent, dt.nextElementSibling!.textContent]);
    expect(facts).toContainEqual(['Размер', '120\u00a0КБ']);
    expect(facts).toContainEqual(['App Store', 'Есть только в App Store США, а вход — российский']);
  });
});

describe('PhoneGlyph', () => {
  const shapes = (name: string) => {
    const view = mount(<PhoneGlyph name={name} />);
    const svg = view.container.querySelector('svg')!;
    const out = [...svg.children].map((el) => `${el.tagName.toLowerCase()} ${['x', 'y', 'width', 'height', 'rx', 'cx', 'cy', 'r', 'd'].map((a) => el.getAttribute(a)).filter((v) => v !== null).join(' ')}`);
    return { size: [svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('viewBox'), svg.getAttribute('aria-hidden')], out };
  };
  it('draws the three outlines at 0.6 × 22 by 22', () => {
    expect(shapes('iPhone 8').size).toEqual(['13.2', '22', '0 0 24 40', 'true']);
    expect(shapes('iPhone 8').out).toEqual(['rect 1.2 1.2 21.6 37.6 4', 'rect 3.6 6.5 16.8 26.5 0.6', 'circle 12 36 1.9']);
    expect(shapes('iPhone 15').out).toEqual(['rect 1.2 1.2 21.6 37.6 5.4', 'rect 3 3 18 34 3.6', 'rect 9 3.4 6 2.2 1.1']);
    expect(shapes('iPhone 13').out).toEqual(['rect 1.2 1.2 21.6 37.6 5.4', 'rect 3 3 18 34 3.6', 'path M8 2.2h8v1.6a1.6 1.6 0 0 1-1.6 1.6H9.6A1.6 1.6 0 0 1 8 3.8z']);
  });
});
