"""The board command's decisions (scripts/test-board), without a board: what
the board's shell reads, the install's plan from apt's simulation, the tests
that skip for what was left out, the clean-up from the journal and the
board's state, the services' restore, and the last line."""

import copy
import importlib.machinery
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True   # no cache of the command beside it in the tree

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
_loader = importlib.machinery.SourceFileLoader('test_board', os.path.join(TOP, 'scripts', 'test-board'))
_spec = importlib.util.spec_from_loader('test_board', _loader)
tb = importlib.util.module_from_spec(_spec)
_loader.exec_module(tb)

# Names that a shell would take for something else, if it read them as text.
HOSTILE = ['two words', "it's", '"quoted"', '*', 'a;b', '$(touch made-by-a-name)', 'line\nbreak',
           '`touch made-by-backquotes`', '-rf', '', '~root', 'a|b&c>d', '\\', '$HOME']


def sh(command, **kw):
    """COMMAND as ssh hands it to the board's shell: one string, read by
    /bin/sh (dash on Debian)."""
    return subprocess.run(['/bin/sh', '-c', command], capture_output=True, **kw)


class BoardQuoting(unittest.TestCase):
    def test_NameReachesTheBoardAsOneArgumentWhateverItHolds(self):
        with tempfile.TemporaryDirectory() as cwd:
            r = sh(tb.remote_command(['printf', '%s\\0', *HOSTILE]), cwd=cwd)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode().split('\0')[:-1], HOSTILE)
            self.assertEqual(os.listdir(cwd), [])

    def test_SudoGetsTheCommandAsItsArguments(self):
        with tempfile.TemporaryDirectory() as bindir:
            with open(os.path.join(bindir, 'sudo'), 'w') as f:
                f.write('#!/bin/sh\nprintf "%s\\0" "$@"\n')
            os.chmod(os.path.join(bindir, 'sudo'), 0o755)
            argv = tb.as_root(['rm', '-rf', '--', *HOSTILE], sudo=True)
            r = sh(tb.remote_command(argv), cwd=bindir, env={'PATH': bindir + ':/usr/bin:/bin'})
            self.assertEqual(r.stdout.decode().split('\0')[:-1], ['-n', '--', 'rm', '-rf', '--', *HOSTILE])

    def test_BoardScriptTakesNamesAsItsArgumentsOnly(self):
        with tempfile.TemporaryDirectory() as d:
            names = [n for n in HOSTILE if n and '/' not in n and n not in ('*', '~root')]
            there = [os.path.join(d, n) for n in names[::2]]
            for path in there:
                open(path, 'w').close()
            paths = [os.path.join(d, n) for n in names] + [os.path.join(d, '*')]
            r = sh(tb.remote_command(tb.shell(tb.Board.EXISTING_SCRIPT, *paths)), cwd=d)
            self.assertEqual({paths[int(i) - 1] for i in r.stdout.split()}, set(there))

    def test_TargetGivesHostAndPort(self):
        for target, expected in [('board', ('board', 22)), ('10.0.0.7:2222', ('10.0.0.7', 2222)),
                                 ('[fe80::1]:2200', ('fe80::1', 2200)), ('fe80::1', ('fe80::1', 22)),
                                 ('[::1]', ('::1', 22))]:
            self.assertEqual(tb.parse_target(target), expected, target)
        for target in (':22', 'board:', 'board:ssh', 'board:70000'):
            with self.assertRaises(ValueError, msg=target):
                tb.parse_target(target)


class BoardProcesses(unittest.TestCase):
    # In a PID namespace of its own, where the script can reach no process
    # but the test's: the run's test, another run's, and the driver.
    DRIVER = r'''
bash -c 'trap "echo put back >\"$0/trap\"" EXIT; while :; do sleep 0.1; done' "$D" "$FOLDER/autopkgtest.x/tree/debian/tests/web-documents" &
test=$!
bash -c 'while :; do sleep 0.1; done' "$D" "${FOLDER}0/autopkgtest.y" &
other=$!
alive() { s=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1); [ -n "$s" ] && [ "$s" != Z ]; }
sleep 0.3
started=$(date +%s)
ended=$(/bin/sh -c "$COMMAND")
status=$?
echo "status=$status ended=$ended test=$test waited=$(( $(date +%s) - started ))"
alive "$test" && echo "test alive"
alive "$other" && echo "other alive"
kill "$test" "$other" 2>/dev/null
wait
'''

    def in_own_pid_namespace(self, argv, env):
        unshare = ['unshare', '--pid', '--fork', '--mount-proc', '--kill-child']
        if os.geteuid() != 0:
            unshare[1:1] = ['--user', '--map-root-user']
        if subprocess.run(unshare + ['true'], capture_output=True).returncode != 0:
            self.skipTest('no PID namespace of its own for the processes\' end (unshare refused)')
        return subprocess.run(unshare + argv, capture_output=True, text=True, env=env, timeout=60)

    def test_RunsProcessesEndByTermSoThatTheirTrapsRun(self):
        with tempfile.TemporaryDirectory() as d:
            folder = os.path.join(d, 'brevix-test-board.ab12')
            command = tb.remote_command(tb.shell(tb.Board.END_SCRIPT, folder, '10'))
            r = self.in_own_pid_namespace(['bash', '-c', self.DRIVER],
                                          {**os.environ, 'D': d, 'FOLDER': folder, 'COMMAND': command})
            fields = dict(f.split('=', 1) for f in r.stdout.split('\n')[0].split())
            self.assertEqual((fields['status'], fields['ended']), ('0', fields['test']), r.stdout + r.stderr)
            self.assertLess(int(fields['waited']), 5)    # once it ended, not at the bound
            self.assertEqual(r.stdout.split('\n')[1:-1], ['other alive'])
            with open(os.path.join(d, 'trap')) as f:
                self.assertEqual(f.read(), 'put back\n')

    def test_NothingEndsWithoutARunsFolder(self):
        with tempfile.TemporaryDirectory() as d:
            for folder in ('', '/', d, os.path.join(d, 'brevix-test-board.ab12', '..')):
                command = tb.remote_command(tb.shell(tb.Board.END_SCRIPT, folder, '10'))
                r = self.in_own_pid_namespace(['bash', '-c', self.DRIVER],
                                              {**os.environ, 'D': d, 'FOLDER': d, 'COMMAND': command})
                self.assertIn('status=2 ended= ', r.stdout, folder)
                self.assertEqual(r.stdout.split('\n')[1:-1], ['test alive', 'other alive'], folder)


class BoardAutopkgtestSsh(unittest.TestCase):
    RUNCMD = ['-q', '-o', 'BatchMode=yes', '-o', 'ControlPath=/tmp/x/ssh_control-%r@%h:%p', '-l', 'root',
              '-p', '2222', '-i', '/k/id', 'board', '--', 'sudo', '-n', '/tmp/autopkgtest-run-wrapper']

    def test_OwnFilesGoWhereTheControlSocketHasRoom(self):
        for tmpdir, base in [(None, '/tmp'), ('', '/tmp'), ('/var/tmp', '/var/tmp'),
                             ('/var/tmp/brevix.abcdef/tmp', '/tmp'), ('/home/someone/tmp', '/tmp')]:
            self.assertEqual(tb.autopkgtest_tmp_base(tmpdir), base, tmpdir)

    def test_WorkFolderGoesIntoTheRunsFolder(self):
        args = self.RUNCMD + tb.AUTOPKGTEST_MKTEMP
        self.assertEqual(tb.with_work_folder(args, '/tmp/brevix-test-board.1a2b'),
                         self.RUNCMD + ['mktemp', '--directory', '--tmpdir=/tmp/brevix-test-board.1a2b',
                                        'autopkgtest.XXXXXX'])

    def test_OtherCommandsPassAsTheyAre(self):
        for args in (self.RUNCMD + ['cat', '/etc/os-release'], ['-G', '-p', '22', 'board'],
                     ['board', '-O', 'exit'], ['-o', 'autopkgtest.XXXXXX', 'board', 'true'],
                     ['-oProxyCommand=none', 'board', 'rm -f /tmp/autopkgtest-run-wrapper; set -C; cat >x']):
            self.assertEqual(tb.with_work_folder(args, '/tmp/f'), args, args)

    def test_UnknownFormOfTheWorkFolderIsRefused(self):
        self.assertIsNone(tb.with_work_folder(self.RUNCMD + ['mktemp', '-d', '/tmp/autopkgtest.XXXXXX'], '/tmp/f'))


# apt-get install -s as apt prints it on a Debian 12 board (amd64).
SIMULATION = '''NOTE: This is only a simulation!
Inst libc6 [2.36-9+deb12u14] (2.36-9+deb12u15 Debian-Security:12/stable-security [amd64])
Inst libc6-dbg (2.36-9+deb12u15 Debian-Security:12/stable-security [amd64])
Inst rsyslog (8.2302.0-1 Debian:12/stable [amd64])
Inst libfoo1:armhf (1.2-3 Debian:12/stable [armhf])
Inst brevix-tests (1.4.0 local-deb [amd64])
Remv camera-syslog [2.0]
Conf libc6 (2.36-9+deb12u15 Debian-Security:12/stable-security [amd64])
'''


def pkg(name, status='ii', version='1', arch='amd64', provides='', depends=''):
    return tb.Package(name, arch, status, version, provides, depends)


def states(*packages):
    return {p.key: p for p in packages}


class BoardPlan(unittest.TestCase):
    def test_SimulationGivesAdditionsChangesAndRemovals(self):
        board = states(pkg('libc6', version='2.36-9+deb12u14'), pkg('rsyslog', 'rc', '8.2302.0-1'),
                       pkg('camera-syslog', version='2.0'))
        plan = tb.plan_from_simulation(SIMULATION, board, 'amd64')
        self.assertEqual([s.key for s in plan.installs], ['libc6-dbg:amd64', 'libfoo1:armhf', 'brevix-tests:amd64'])
        self.assertEqual([s.key for s in plan.changes], ['libc6:amd64', 'rsyslog:amd64'])
        self.assertEqual(plan.problems, [
            'changes libc6 from 2.36-9+deb12u14 to 2.36-9+deb12u15',
            "installs rsyslog over its state 'rc'",
            'removes camera-syslog 2.0'])
        self.assertEqual(tb.pinned_arguments(plan, 'amd64', ['brevix-tests']), [
            'libc6=2.36-9+deb12u15', 'libc6-dbg=2.36-9+deb12u15', 'rsyslog=8.2302.0-1', 'libfoo1:armhf=1.2-3'])

    @staticmethod
    def simulator(problems_of):
        """A simulate() whose plan has the problems that PROBLEMS_OF gives
        each dependency ("" for the packages under test alone)."""
        def simulate(deps):
            changes = [p for d in [''] + deps for p in problems_of.get(d, []) if p.startswith('changes')]
            removals = [p for d in [''] + deps for p in problems_of.get(d, []) if p.startswith('removes')]
            steps = [tb.Step(d, 'amd64', '1') for d in deps]
            return tb.Plan(steps, steps, changes, removals, changes + removals)
        return simulate

    def test_DependencyThatWouldChangeTheBoardIsLeftOutAndTheRestInstalled(self):
        simulate = self.simulator({'libc6-dbg': ['changes libc6 from 2.36-9+deb12u14 to 2.36-9+deb12u15']})
        plan, left_out, refusal = tb.choose_dependencies(simulate, ['curl', 'libc6-dbg', 'valgrind'], False)
        self.assertIsNone(refusal)
        self.assertEqual(left_out, {'libc6-dbg': 'whose install changes libc6 from 2.36-9+deb12u14 to 2.36-9+deb12u15'})
        self.assertEqual([s.name for s in plan.installs], ['curl', 'valgrind'])
        # --accept-changes takes the change, and the dependency.
        plan, left_out, refusal = tb.choose_dependencies(simulate, ['curl', 'libc6-dbg'], True)
        self.assertEqual((left_out, refusal, plan.problems), ({}, None, ['changes libc6 from 2.36-9+deb12u14 to 2.36-9+deb12u15']))

    def test_PackagesUnderTestThatWouldChangeTheBoardAreRefused(self):
        upgrade = self.simulator({'': ['changes libdbus-1-3 from 1~old to 1']})
        _, _, refusal = tb.choose_dependencies(upgrade, ['curl'], False)
        self.assertIn('packages under test', refusal)
        self.assertEqual(tb.choose_dependencies(upgrade, ['curl'], True)[2], None)
        removal = self.simulator({'': ['removes camera-video-service 2.1-1']})
        self.assertIn('packages under test', tb.choose_dependencies(removal, ['curl'], True)[2])
        # A dependency that would remove a package is left out even then.
        plan, left_out, refusal = tb.choose_dependencies(
            self.simulator({'dbus': ['removes camera-bus 1.0']}), ['curl', 'dbus'], True)
        self.assertEqual((list(left_out), refusal), (['dbus'], None))

    def test_BoardChangedSinceTheSimulationIsAnotherPlan(self):
        board = states(pkg('libc6', version='2.36-9+deb12u14'))
        plan = tb.plan_from_simulation(SIMULATION, board, 'amd64')
        self.assertTrue(tb.same_plan(plan, tb.plan_from_simulation(SIMULATION, board, 'amd64')))
        newer = SIMULATION.replace('Inst rsyslog (8.2302.0-1', 'Inst rsyslog (8.2302.0-1+deb12u1')
        self.assertFalse(tb.same_plan(plan, tb.plan_from_simulation(newer, board, 'amd64')))


class BoardLeftOutTests(unittest.TestCase):
    def test_TestsThatNeedALeftOutPackageSkipSayingWhy(self):
        with open(os.path.join(TOP, 'debian/tests/control')) as f:
            control = f.read()
        text, skipped = tb.control_without(control, {'libc6-dbg': 'whose install changes libc6 from 1 to 2'})
        self.assertEqual(sorted(skipped), ['instructions', 'memcheck', 'memcheck-client'])
        self.assertEqual(skipped['memcheck'],
                         'memcheck: skipped: needs libc6-dbg, whose install changes libc6 from 1 to 2')
        stanzas = {s.split('\n')[0]: s for s in text.split('\n\n') if s.startswith('Tests:')}
        self.assertNotIn('libc6-dbg', text)
        self.assertIn(f'Tests-Directory: {tb.LEFT_OUT_DIR}', stanzas['Tests: memcheck'])
        self.assertIn('valgrind', stanzas['Tests: memcheck'])
        self.assertNotIn('Tests-Directory', stanzas['Tests: web-documents'])
        self.assertEqual(stanzas['Tests: boot'].strip(), control[control.index('Tests: boot'):].strip())
        _, both = tb.control_without(control, {'libc6-dbg': 'whose install changes libc6 from 1 to 2',
                                               'valgrind': 'whose install changes libc6 from 1 to 2'})
        self.assertEqual(both['instructions'], 'instructions: skipped: needs valgrind and libc6-dbg, '
                                               'whose install changes libc6 from 1 to 2')
        r = subprocess.run(['/bin/sh', '-c', tb.skip_script(skipped['memcheck'])], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (77, skipped['memcheck'] + '\n'))

    def test_AlternativeOutlivesItsLeftOutPartner(self):
        control = 'Tests: t\nDepends: a, brevix-video-service-sim | velquor-video-service, b (>= 2)\n'
        text, skipped = tb.control_without(control, {'brevix-video-service-sim': 'which is not installed'})
        self.assertEqual((skipped, text), ({}, 'Tests: t\nDepends: a, velquor-video-service, b (>= 2)\n'))
        text, skipped = tb.control_without(control, {'b': 'which the board holds as \'rc\''})
        self.assertEqual(list(skipped), ['t'])
        self.assertIn('Restrictions: skippable', text)


class BoardCleanUp(unittest.TestCase):
    def test_PurgeTakesWhatTheRunInstalledWhileItIsAtThatVersion(self):
        installs = [['valgrind', 'amd64', '1:3.19.0-1'], ['libc6-dbg', 'amd64', '2.36-9+deb12u14'],
                    ['hello', 'amd64', '2.10-3'], ['python3-foo', 'all', '1.0'], ['rsyslog', 'amd64', '8']]
        now = states(pkg('valgrind', version='1:3.19.0-1'), pkg('libc6-dbg', version='2.36-9+deb12u15'),
                     pkg('python3-foo', arch='all', version='1.0'), pkg('rsyslog', 'rc', '8'))
        candidates, notes = tb.purge_candidates(installs, now, 'amd64')
        self.assertEqual(candidates, ['valgrind:amd64', 'python3-foo:all'])
        self.assertEqual(notes, ['libc6-dbg (2.36-9+deb12u14 -> 2.36-9+deb12u15 since the run installed it: left)',
                                 "rsyslog ('rc' since the run installed it: left)"])

    def test_PurgeKeepsWhatAPackageOfOthersNeedsAndSaysWhy(self):
        now = states(pkg('binutils', depends='libbinutils (>= 2.40), binutils-common (= 2.40-2), libc6'),
                     pkg('libbinutils', depends='binutils-common, libc6 (>= 2.34)'), pkg('binutils-common'),
                     pkg('valgrind', depends='libc6'), pkg('libc6'), pkg('dbus-system-bus-common', arch='all'),
                     pkg('camera-debug-tools', arch='all', depends='camera-core-reader | binutils'))
        candidates = ['binutils:amd64', 'libbinutils:amd64', 'binutils-common:amd64', 'valgrind:amd64',
                      'dbus-system-bus-common:all']
        # apt's "Purg NAME [VERSION]" names a package of all as one of the board's architecture.
        _, removals = tb.parse_simulation(''.join(f'Purg {c.split(":")[0]} [1]\n' for c in candidates), 'amd64')
        self.assertEqual(tb.purge_decision(candidates, removals, now, 'amd64'), (candidates, [], ''))
        removals.append(tb.Step('camera-debug-tools', 'amd64', '1.0'))
        purge, keep, why = tb.purge_decision(candidates, removals, now, 'amd64')
        self.assertEqual(purge, ['valgrind:amd64', 'dbus-system-bus-common:all'])
        self.assertEqual(keep, ['binutils-common:amd64', 'binutils:amd64', 'libbinutils:amd64'])
        self.assertEqual(why, "camera-debug-tools, not the run's, depends on them, and the purge would remove it")

    def test_OthersChangesAreNamedAndTheRunsAreNot(self):
        before = states(pkg('curl', version='7.88~integrator1'), pkg('libdbus-1-3', version='1.14~old'),
                        pkg('cron'), pkg('rsyslog', version='8'))
        now = states(pkg('curl', version='7.88'), pkg('libdbus-1-3', version='1.14'), pkg('hello', version='2.10'),
                     pkg('rsyslog', 'rc', '8'), pkg('valgrind'), pkg('libfoo', arch='armhf'))
        journal = {'installs': [['valgrind', 'amd64', '1']],
                   'changes': [{'name': 'libdbus-1-3', 'arch': 'amd64', 'version': '1.14', 'old': 'ii 1.14~old'}]}
        self.assertEqual(tb.others_changes(before, now, journal, 'amd64'), [
            'cron (removed)', 'curl (7.88~integrator1 -> 7.88)', 'hello (installed)', 'libfoo:armhf (installed)',
            'rsyslog (removed, its configuration kept)'])

    def test_KilledRunsJournalIsUndoneAndOthersChangesAreLeft(self):
        board = FakeBoard(
            states(pkg('binutils', version='2.40-2', depends='libbinutils'), pkg('libbinutils', version='2.40-2'),
                   pkg('valgrind', version='3.19'), pkg('libc6-dbg', version='2.36-9+deb12u15'),
                   pkg('camera-debug-tools', arch='all', depends='binutils'), pkg('curl', version='7.88')),
            {'lighttpd': {'active': 'active', 'enabled': 'enabled'},
             'apache2': {'active': 'active', 'enabled': 'disabled'},
             'dbus': {'active': 'active', 'enabled': 'static'}})
        journal = {
            'installs': [['binutils', 'amd64', '2.40-2'], ['libbinutils', 'amd64', '2.40-2'],
                         ['valgrind', 'amd64', '3.19'], ['libc6-dbg', 'amd64', '2.36-9+deb12u14']],
            'changes': [], 'paths': ['/tmp/brevix-test-board.0a1b2c3d'], 'autopkgtest_files': ['/tmp/autopkgtest-run-wrapper'],
            'packages_before': {'curl:amd64': ['ii', '7.88~integrator1']},
            'services': {
                # The run's install started lighttpd; the administrator started Apache since.
                'lighttpd': {'before': {'active': 'inactive', 'enabled': 'enabled'},
                             'left': {'active': 'active', 'enabled': 'enabled'}},
                'apache2': {'before': {'active': 'inactive', 'enabled': 'disabled'},
                            'left': {'active': 'inactive', 'enabled': 'disabled'}},
                'dbus': {'before': {'active': 'reloading', 'enabled': 'static'},
                         'left': {'active': 'active', 'enabled': 'static'}}},
            'boot_id': 'boot-1', 'left_boot_id': 'boot-1'}
        with tempfile.TemporaryDirectory() as out:
            run = tb.Run(tb.Options('board', 'board', 22))
            run.board, run.native, run.out = board, 'amd64', out
            purged, run_changes, others = run.undo(copy.deepcopy(journal), earlier=True)
        self.assertEqual(purged, 1)
        self.assertEqual(sorted(board.packages()), ['binutils:amd64', 'camera-debug-tools:all', 'curl:amd64',
                                                    'libbinutils:amd64', 'libc6-dbg:amd64'])
        self.assertEqual([c.split(' (')[0] for c in run_changes], ['binutils:amd64: absent -> ii 2.40-2',
                                                                    'libbinutils:amd64: absent -> ii 2.40-2'])
        self.assertIn("(these 2 left: camera-debug-tools, not the run's, depends on them", run_changes[1])
        self.assertEqual(others, ['libc6-dbg (2.36-9+deb12u14 -> 2.36-9+deb12u15 since the run installed it: left)',
                                  'service apache2 (inactive -> active)', 'camera-debug-tools (installed)',
                                  'curl (7.88~integrator1 -> 7.88)'])
        self.assertEqual(board.units['lighttpd']['active'], 'inactive')
        self.assertEqual(board.units['apache2']['active'], 'active')
        # The run's processes first (a test cut short puts back what it changed), then the rest.
        self.assertEqual(board.commands[0], ['end the processes of', '/tmp/brevix-test-board.0a1b2c3d'])
        self.assertEqual([c for c in board.commands if c[0] in ('rm', 'systemctl')], [
            ['systemctl', 'stop', '--', 'lighttpd.service'],
            ['rm', '-rf', '--', '/tmp/brevix-test-board.0a1b2c3d'],
            ['rm', '-f', '--', '/tmp/autopkgtest-run-wrapper'],
            ['rm', '-f', '--', tb.JOURNAL]])


class FakeBoard:
    """A board as the clean-up sees it: dpkg's and apt's answers from a
    table of packages (apt's purge takes what depends on the purged along),
    systemctl changing a table of units."""

    def __init__(self, packages, units, boot='boot-1'):
        self.table, self.units, self.boot = dict(packages), units, boot
        self.commands = []

    def packages(self):
        return dict(self.table)

    def services(self):
        return 'systemd', copy.deepcopy(self.units)

    def boot_id(self):
        return self.boot

    def end_processes(self, folder):
        self.commands.append(['end the processes of', folder])
        return ['4242']

    def run(self, argv, root=True, data=None, timeout=120):
        self.commands.append(argv)
        names = [a for a in argv if not a.startswith('-') and '=' not in a]
        if argv[:3] == ['apt-get', 'purge', '-s']:
            gone = {k for k in self.table if self.table[k].name in names[2:]}
            while True:
                more = {k for k, p in self.table.items() if k not in gone and
                        any(self.table[g].name in p.depends for g in gone)}
                if not more:
                    break
                gone |= more
            return tb.Result(0, ''.join(f'Purg {k} [{self.table[k].version}]\n' for k in sorted(gone)), '')
        if argv[2:4] == ['dpkg', '--purge']:
            for name in argv[4:]:
                self.table = {k: p for k, p in self.table.items() if p.name != name.split(':')[0]}
        elif argv[0] == 'systemctl':
            state = self.units[argv[3].removesuffix('.service')]
            state['active'] = {'start': 'active', 'stop': 'inactive'}.get(argv[1], state['active'])
            state['enabled'] = {'enable': 'enabled', 'disable': 'disabled'}.get(argv[1], state['enabled'])
        return tb.Result(0, '', '')


def unit(active, enabled='enabled'):
    return {'active': active, 'enabled': enabled}


class BoardServices(unittest.TestCase):
    def test_RestorePutsBackWhatTheRunChangedInEachState(self):
        # before, as the run left it, now: actions, and which notes.
        cases = [
            ('inactive', 'active', 'active', ['stop'], ''),              # the run's install or reboot started it
            ('failed', 'active', 'active', ['stop'], ''),
            ('deactivating', 'active', 'active', ['stop'], ''),          # it was on its way down
            ('active', 'inactive', 'inactive', ['start'], ''),
            ('reloading', 'active', 'active', [], ''),                   # caught reloading: it was running
            ('activating', 'active', 'active', [], ''),
            ('refreshing', 'active', 'active', [], ''),
            ('active', 'active', 'reloading', [], 'run'),                # still reloading after the wait
            ('inactive', 'inactive', 'active', [], 'others'),            # someone started it: never stopped
            ('active', 'inactive', 'failed', ['start'], ''),             # inactive and failed: both stopped
            ('maintenance', 'active', 'active', [], 'others'),           # unknown before: named, not acted on
            ('maintenance', 'inactive', 'active', [], 'others'),
        ]
        for before, left, now, actions, notes in cases:
            got = tb.restore_actions('lighttpd', unit(before), unit(left), unit(now))
            self.assertEqual(got[0], actions, (before, left, now))
            self.assertEqual((bool(got[1]), bool(got[2])), (notes == 'run', notes == 'others'), (before, left, now, got))

    def test_RestorePutsBackTheEnabledStateTheRunChanged(self):
        cases = [
            ('disabled', 'enabled', 'enabled', ['disable'], ''),
            ('enabled', 'disabled', 'disabled', ['enable'], ''),
            ('disabled', 'disabled', 'enabled', [], 'others'),           # a disabled unit stays disabled by us
            ('masked', 'enabled', 'enabled', [], 'run'),                 # systemctl enable/disable cannot go back
            ('static', 'static', 'static', [], ''),
            ('not-found', 'enabled', 'enabled', [], ''),                 # came with a package of the run's
            ('enabled', 'enabled', 'not-found', [], 'others'),
        ]
        for before, left, now, actions, notes in cases:
            got = tb.restore_actions('apache2', unit('inactive', before), unit('inactive', left), unit('inactive', now))
            self.assertEqual(got[0], actions, (before, left, now))
            self.assertEqual((bool(got[1]), bool(got[2])), (notes == 'run', notes == 'others'), (before, left, now, got))

    def test_RestoreLeavesRunningStatesAfterABootSinceTheRun(self):
        self.assertEqual(tb.restore_actions('lighttpd', unit('inactive'), unit('active'), unit('active'), False),
                         ([], [], ['service lighttpd (inactive -> active, as a boot since the run left it)']))

    def test_RestoreWithoutSystemdGoesByTheProgramsThatRun(self):
        self.assertEqual(tb.restore_actions('lighttpd', unit('running', '-'), unit('stopped', '-'),
                                            unit('stopped', '-'))[0], ['start'])
        kind, got = tb.parse_services('init\nbash\nlighttpd\nsleep\n')
        self.assertEqual((kind, got['lighttpd'], got['dbus']), ('init', unit('running', '-'), unit('stopped', '-')))

    def test_SystemdStatesParseForEachUnit(self):
        blocks = ['LoadState=loaded\nActiveState=reloading\nUnitFileState=enabled',
                  'LoadState=loaded\nActiveState=active\nUnitFileState=static',
                  'LoadState=not-found\nActiveState=inactive\nUnitFileState=',
                  'LoadState=masked\nActiveState=inactive\nUnitFileState=masked',
                  'LoadState=loaded\nActiveState=failed\nUnitFileState=disabled']
        kind, got = tb.parse_services('systemd\n' + '\n\n'.join(blocks) + '\n\n')
        self.assertEqual(kind, 'systemd')
        self.assertEqual(list(got.values()), [unit('reloading'), unit('active', 'static'),
                                              unit('inactive', 'not-found'), unit('inactive', 'masked'),
                                              unit('failed', 'disabled')])


class BoardLastLine(unittest.TestCase):
    def test_LastLineNamesTheBoardAsGivenAndWhatOthersChanged(self):
        self.assertEqual(tb.last_line('127.0.0.1:2222', None, [], 23, ['curl (1~a -> 1)', 'hello (installed)']),
                         "left on 127.0.0.1:2222: nothing changed by the run (packages by state and version, "
                         "services); the run's 23 packages purged again; changed meanwhile by others: "
                         "curl (1~a -> 1); hello (installed)")
        self.assertEqual(tb.last_line('board', 'TERM', ['libdbus-1-3:amd64: ii 1~a -> ii 1'], 0, []),
                         'interrupted by TERM; left on board: 1 change by the run: libdbus-1-3:amd64: ii 1~a -> ii 1')


if __name__ == '__main__':
    unittest.main()
