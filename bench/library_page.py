"""Driver of bench/library_page.sh (which documents it): writes the libraries, starts the window
test application once per run in a fresh process and home, sends the clicks and keys that
bench/library_page.js asks for through the X server, and prints the figures.

    library_page.py <bench folder> <work folder> <program name>[:<name of the reference>] <runs> <sizes>
"""
import base64
import json
import os
import statistics
import struct
import subprocess
import sys
import time
import zlib

here, work, programs, runs, sizes = sys.argv[1], sys.argv[2], sys.argv[3].split(':'), int(sys.argv[4]), [int(n) for n in sys.argv[5].split()]
cpus = os.environ.get('LIBRARY_PAGE_CPUS', '0,1')
reference_sizes = [int(n) for n in os.environ.get('LIBRARY_PAGE_REFERENCE_SIZES', sys.argv[5]).split()]
APP_ID = 'app.quindal.desktop'
ICON = 120

# The names cycle through these words: "п" finds a quarter of the apps, "пл" a sixth, "пла" a
# twelfth; the first app found changes with every key, so each key's cards are told apart by the
# first card alone. The first app of all is in no query and not in «Работа».
WORDS = ['Заметки', 'Погода', 'Плеер', 'Планер', 'Ключи', 'Карты', 'Музыка', 'Фото', 'Книги', 'Новости', 'Игра', 'Чат']
GROUPS = [('group-1700000000000000001', 'Дом'), ('group-1700000000000000002', 'Работа'), ('group-1700000000000000003', 'Игры')]
QUERIES = ['п', 'пл', 'пла']
KEYSYMS = {'п': 'Cyrillic_pe', 'л': 'Cyrillic_el', 'а': 'Cyrillic_a'}


def png(seed):
    """A distinct 120×120 RGB picture of about the size of an App Store icon as PNG (14 KB): a
    gradient of the app's own colours, which the filter makes cheap, and a band of noise, which
    deflate cannot shrink."""
    state = seed * 2654435761 % 2**32 or 1
    rows = []
    r0, g0, b0 = seed * 37 % 256, seed * 91 % 256, seed * 53 % 256
    for y in range(ICON):
        if 40 <= y < 78:
            row = bytearray([0])
            for _ in range(ICON * 3):
                state = (state * 1103515245 + 12345) % 2**31
                row.append(state >> 16 & 0xFF)
        else:
            # Filter 1 (Sub): each byte less the one a pixel before it.
            row = bytearray([1, (r0 + y) % 256, g0, b0]) + bytes([1, 0, 1] * (ICON - 1))
        rows.append(bytes(row))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', ICON, ICON, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b''))


def library(n):
    apps = []
    for i in range(n):
        apps.append({
            'bundleId': 'com.example.app%05d' % i, 'name': '%s %d' % (WORDS[i % len(WORDS)], i), 'version': '1.%d' % (i % 10),
            'appStoreId': str(1500000000 + i), 'icon': 'data:image/png;base64,' + base64.b64encode(png(i + 1)).decode(),
            'accounts': ['anna@example.com'], 'groupId': GROUPS[i % len(GROUPS)][0],
            'savedAt': '2026-11-02T10:00:00.000Z', 'updatedAt': '2026-11-02T10:00:00.000Z', 'source': 'manual',
            'lastInstalledAt': None, 'versions': []})
    data = {'schemaVersion': 1, 'groups': [{'id': g, 'name': name} for g, name in GROUPS], 'apps': apps}
    first = lambda test: next(a['name'] for a in apps if test(a))
    expect = {'all': apps[0]['name'], 'work': first(lambda a: a['groupId'] == GROUPS[1][0]),
              'queries': [[q, first(lambda a, q=q: q in a['name'].lower())] for q in QUERIES]}
    return json.dumps(data, ensure_ascii=False, indent=2), expect


def sh(script, *args):
    """Runs bash with the stand-ins' functions of bench/window_stand_ins.sh and this bench's $work."""
    return ['bash', '-c', 'source "$0"; work="$1"; shift; ' + script, os.path.join(here, 'window_stand_ins.sh'), work, *args]


def xdotool(*args):
    subprocess.run(['xdotool', *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def window_id():
    # A program started on two loaded cores may take a while to show its window.
    for _ in range(300):
        found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Tezmar$'], capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.2)
    raise RuntimeError('no window')


def web_process(main):
    found = subprocess.run(['pgrep', '-P', str(main), '-f', 'WebKitWebProcess'], capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else None


def cpu_ns(pid):
    total = 0
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            try:
                total += int(open('/proc/%d/task/%s/schedstat' % (pid, task)).read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return total


def memory_kib(pid):
    """(Pss, peak resident size) in KiB."""
    pss = peak = 0
    for line in open('/proc/%d/smaps_rollup' % pid):
        if line.startswith('Pss:'):
            pss = int(line.split()[1])
    for line in open('/proc/%d/status' % pid):
        if line.startswith('VmHWM:'):
            peak = int(line.split()[1])
    return pss, peak


def run_one(program, n, run, text, expect):
    folder = os.path.join(work, '%s-%d-%d' % (program, n, run))
    os.makedirs(folder)
    subprocess.run(sh('write_scenarios 0 "$1"', folder), check=True)
    data = os.path.join(folder, 'home', '.local', 'share', APP_ID, 'Library')
    os.makedirs(data)
    with open(os.path.join(data, 'library.json'), 'w') as out:
        out.write(text)
    script = os.path.join(folder, 'script.js')
    with open(script, 'w') as out:
        out.write('window.__LIBRARY_PAGE__ = %s;\n' % json.dumps(expect, ensure_ascii=False))
        out.write(open(os.path.join(here, 'library_page.js')).read())
    out_path = os.path.join(folder, 'out')
    app = subprocess.Popen(sh('stand_in_env "$1" TEZMAR_WINDOW_PROBE=off TEZMAR_WINDOW_EXTRA_SCRIPT="$2" taskset -c "$3" "$work/$4/quindal-window-test"',
                              folder, script, cpus, program),
                           stdout=open(out_path, 'w'), stderr=open(os.path.join(folder, 'err'), 'w'))
    steps = {}
    try:
        window = window_id()
        xdotool('windowfocus', '--sync', window)
        seen = 0
        started = time.time()
        web = None
        pending = None
        while True:
            if app.poll() is not None:
                raise RuntimeError('the program ended: ' + open(os.path.join(folder, 'err')).read()[-2000:])
            if time.time() - started > 1800:
                raise RuntimeError('the run took too long')
            lines = open(out_path, encoding='utf-8', errors='replace').read().split('\n')
            fresh, seen = lines[seen:-1], len(lines) - 1
            if not fresh:
                time.sleep(0.01)
                continue
            for line in fresh:
                if not line.startswith('probe ') or '"libpage"' not in line:
                    continue
                report = json.loads(line[6:])['libpage']
                if 'failed' in report:
                    raise RuntimeError('%s at %d: %s' % (program, n, report['failed']))
                if 'finished' in report:
                    time.sleep(2)
                    pss, peak = memory_kib(web)
                    return steps, {'web_pss_kib': pss, 'web_peak_kib': peak}
                if 'want' in report:
                    want = report['want']
                    web = web or web_process(app.pid)
                    if 'click' in want:
                        xdotool('mousemove', '--window', window, str(want['click']['x']), str(want['click']['y']))
                    else:
                        xdotool('windowfocus', '--sync', window)
                    cpu = cpu_ns(web)
                    sent = time.time_ns()
                    if 'click' in want:
                        xdotool('click', '1')
                    else:
                        xdotool('key', KEYSYMS.get(want['key'], want['key']))
                    pending = (want['step'], sent, cpu)
                elif 'done' in report:
                    name, sent, cpu = pending
                    # The web process's CPU up to a second after the frame (the page's wait before its report).
                    steps[name] = {'ms': report['at'] - sent / 1e6, 'stall_ms': report['stallMs'],
                                   'web_cpu_ms': (cpu_ns(web) - cpu) / 1e6, 'timed': report['timed']}
    finally:
        app.terminate()
        try:
            app.wait(30)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()


results = {}
for n in sizes:
    text, expect = library(n)
    print('%d saved apps: a library file of %.1f MB' % (n, len(text.encode()) / 1e6), flush=True)
    for run in range(1, runs + 1):
        for program in programs:
            if program != programs[0] and n not in reference_sizes:
                continue
            try:
                steps, memory = run_one(program, n, run, text, expect)
            except RuntimeError as failure:
                print('  run %d, %s: left out, %s' % (run, program, failure), flush=True)
                continue
            results.setdefault((program, n), []).append((steps, memory))
            print('  run %d, %s: %s' % (run, program, ' '.join('%s %.0f' % (k, v['ms']) for k, v in steps.items() if v['timed'])), flush=True)

label = {programs[0]: 'product'}
if len(programs) > 1:
    label[programs[1]] = 'reference'


def median(program, n, pick):
    values = [pick(steps, memory) for steps, memory in results.get((program, n), [])]
    return statistics.median(values) if values else float('nan')


def step_ms(name, field='ms'):
    return lambda steps, memory: steps[name][field]


print('\nload %s; on CPUs %s; medians of %d run(s) in fresh processes' % (' '.join(open('/proc/loadavg').read().split()[:3]), cpus, runs))
timed = [name for name, value in results[(programs[0], sizes[0])][0][0].items() if value['timed']]
for program in programs:
    shown_sizes = sizes if program == programs[0] else [n for n in sizes if n in reference_sizes]
    print('\n%s (%s): ms from the input sent to the frame that shows it; the main thread\'s longest busy stretch; the web process\'s CPU' % (label[program], program))
    print('%-24s' % 'step' + ''.join('%24s' % ('%d apps' % n) for n in shown_sizes))
    for name in timed:
        print('%-24s' % name + ''.join('%24s' % ('%7.0f %7.0f %7.0f' % (median(program, n, step_ms(name)), median(program, n, step_ms(name, 'stall_ms')),
                                                                          median(program, n, step_ms(name, 'web_cpu_ms')))) for n in shown_sizes))
    print('%-24s' % 'web Pss / peak, MiB' + ''.join('%24s' % ('%7.0f %7.0f' % (median(program, n, lambda s, m: m['web_pss_kib']) / 1024,
                                                                             median(program, n, lambda s, m: m['web_peak_kib']) / 1024)) for n in shown_sizes))

print('\ngoals (each figure beside its reference from this run; ratio, then the goal):')
for program in programs[:1] if set(reference_sizes) != set(sizes) else programs:
    print('%s:' % label[program])
    small, large, middle = min(sizes), max(sizes), 2000 if 2000 in sizes else sorted(sizes)[len(sizes) // 2]
    first_small, first_large = median(program, small, step_ms('library_first')), median(program, large, step_ms('library_first'))
    print('  first visit at %d %.0f ms vs at %d %.0f ms: %.2f (at most 2)' % (large, first_large, small, first_small, first_large / first_small))
    for n in sizes:
        warm, settings = median(program, n, step_ms('library_warm')), median(program, n, step_ms('settings'))
        print('  warm visit at %d %.0f ms vs the settings page %.0f ms: %.2f (at most 1.5)' % (n, warm, settings, warm / settings))
    for what, names in (('a visit', ['library_first', 'library_warm']),
                        ('a search', [k for k in timed if k.startswith('key_') or k.startswith('backspace_')]),
                        ('a group switch', ['group_work', 'group_all'])):
        longest = max(max(steps[k]['stall_ms'] for k in names) for steps, _ in results[(program, large)])
        print('  main thread busy at most %.0f ms at a stretch during %s at %d (at most 100)' % (longest, what, large))
    keys = statistics.median(median(program, middle, step_ms('key_' + q)) for q in QUERIES)
    for name in ('backspace_empty', 'group_all'):
        value = median(program, middle, step_ms(name))
        print('  %s at %d %.0f ms vs the narrowing keys %.0f ms: %.2f (at most 2)' % (name, middle, value, keys, value / keys))
    narrowing = median(program, middle, step_ms('group_work'))
    print('  (group_work, the narrowing group switch, at %d: %.0f ms)' % (middle, narrowing))
    pss = median(program, large, lambda s, m: m['web_pss_kib']) / 1024
    line = '  web process at %d: Pss %.0f MiB, peak resident %.0f MiB' % (large, pss, median(program, large, lambda s, m: m['web_peak_kib']) / 1024)
    if program == programs[0] and len(programs) > 1 and large in reference_sizes:
        ref = median(programs[1], large, lambda s, m: m['web_pss_kib']) / 1024
        ref_peak = median(programs[1], large, lambda s, m: m['web_peak_kib']) / 1024
        line += ' vs the reference\'s %.0f MiB and %.0f MiB: %.2f (at most 1)' % (ref, ref_peak, pss / ref)
    print(line)
