// Small builders of journal records for the tests: a record with only what a
// case needs, the rest as the writer leaves it.
import type { Item, Run, Step, TransferSummary } from './records';

export function item(over: Partial<Item> & { bundleId?: string } = {}): Item {
  return {
    bundleId: 'ru.example.maps',
    name: 'Карты',
    appStoreId: '1000',
    version: '2.1',
    status: 'installed',
    reason: null,
    account: null,
    fromFile: false,
    icon: null,
    ...over,
  };
}

export const step = (name: string, at: number, ok = true, stopped = false): Step =>
  stopped ? { step: name, at, ok, stopped } : { step: name, at, ok };

export function run(over: Partial<Run> = {}): Run {
  return {
    id: '00000000-0000-4000-8000-000000000001',
    startedAt: 1_000_000,
    finishedAt: 2_000_000,
    outcome: 'ok',
    device: { model: 'iPhone17,3', name: 'Новый', ios: '18.1' },
    placeholders: 0,
    accounts: [],
    items: [],
    kind: 'run',
    running: false,
    ...over,
  };
}

export function summary(over: Partial<TransferSummary> = {}): TransferSummary {
  return {
    key: 'k1',
    day: '2026-03-05',
    number: 12,
    startedAt: 1_000_000,
    finishedAt: 2_000_000,
    state: 'ok',
    problem: false,
    attempts: 1,
    blockedStage: null,
    blockedReason: null,
    stopCode: null,
    target: { model: 'iPhone17,3', label: 'Новый' },
    source: null,
    from: { src: 0, stub: 0, lib: 0 },
    login: null,
    counts: { all: 0, installed: 0, skipped: 0, failed: 0, cancelled: 0, pending: 0, installing: 0, none: 0 },
    current: null,
    preview: [],
    ...over,
  };
}
