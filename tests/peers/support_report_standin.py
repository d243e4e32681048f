#!/usr/bin/python3
"""Stand-in of the suite's support report script, for the tests of the system information
collector. It is run as the script itself: one argument, the path of the archive to write, and
the progress descriptor named by COM_ZELVOR_PROGRESS_FD. What it does is chosen by the
environment variable SUPPORT_STANDIN_MODE:

  ok         writes the archive (tar czf of /etc/hostname), writes the line "50", exits 0
  status     writes the archive, exits with status 3
  noarchive  writes nothing, exits 0
  sleep      sleeps 30 s (to be stopped)
  lines      writes the lines of SUPPORT_STANDIN_LINES (a JSON list of [delay in s, text]) as
             given (text includes its line end), then writes the archive and exits 0
  helper     starts a helper in the background (sleep 120), writes its process id to
             "<archive>.helper" and waits for it
  orphan     writes the archive, starts a helper in the background (sleep 120), writes its
             process id to "<archive>.helper" and exits 0 at once, leaving the helper behind
  fds        writes the archive; writes to "<archive>.fds" the descriptors it holds, one a line
             (not counting the one it lists them with), and the progress variable's value
"""
import json
import os
import subprocess
import sys
import time


def progress(text):
    fd = os.environ.get('COM_ZELVOR_PROGRESS_FD')
    if fd is None:
        return
    os.write(int(fd), text.encode('latin-1'))


def archive(path):
    subprocess.run(['tar', 'czf', path, '-C', '/etc', 'hostname'], check=True, close_fds=True)


def main():
    path = sys.argv[1]
    mode = os.environ.get('SUPPORT_STANDIN_MODE', 'ok')
    if mode == 'ok':
        archive(path)
        progress('50\n')
    elif mode == 'status':
        archive(path)
        sys.exit(3)
    elif mode == 'noarchive':
        pass
    elif mode == 'sleep':
        time.sleep(30)
    elif mode in ('helper', 'orphan'):
        if mode == 'orphan':
            archive(path)
        helper = subprocess.Popen(['sleep', '120'], close_fds=True)
        with open(path + '.helper.tmp', 'w') as out:
            out.write('%d\n' % helper.pid)
        os.rename(path + '.helper.tmp', path + '.helper')
        if mode == 'helper':
            helper.wait()
    elif mode == 'lines':
        for delay, text in json.loads(os.environ['SUPPORT_STANDIN_LINES']):
            time.sleep(delay)
            progress(text)
        archive(path)
    elif mode == 'fds':
        # The descriptor the listing is read with is closed again afterwards: only those still
        # open count.
        held = sorted(fd for fd in map(int, os.listdir('/proc/self/fd'))
                      if os.path.lexists('/proc/self/fd/%d' % fd))
        with open(path + '.fds', 'w') as out:
            out.write(' '.join(str(fd) for fd in held) + '\n')
            out.write(os.environ.get('COM_ZELVOR_PROGRESS_FD', '-') + '\n')
        archive(path)
    else:
        sys.exit('unknown mode ' + mode)


if __name__ == '__main__':
    main()
