"""Stand-ins for the desktop's own D-Bus services, for the window tests' private session bus.

    python3 desktop_services.py portal [--scheme N] [--legacy]
        org.freedesktop.portal.Desktop with org.freedesktop.portal.Settings: Read, ReadOne and
        SettingChanged for org.freedesktop.appearance color-scheme (0 none, 1 dark, 2 light).
        Reads "scheme N" lines on stdin, stores N and signals the change. --legacy answers as a
        portal from before ReadOne did (Read only, its value boxed twice).
    python3 desktop_services.py notifications
        org.freedesktop.Notifications; prints every Notify call as one JSON line on stdout.

Each prints "ready" on stdout once its name is owned.
"""
import json
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SETTINGS = 'org.freedesktop.portal.Settings'
APPEARANCE = 'org.freedesktop.appearance'


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme, legacy):
        super().__init__(bus, '/org/freedesktop/portal/desktop')
        self.scheme = scheme
        self.legacy = legacy

    def value(self, namespace, key, boxing):
        if (namespace, key) != (APPEARANCE, 'color-scheme'):
            raise dbus.exceptions.DBusException('Requested setting not found',
                                                name='org.freedesktop.portal.Error.NotFound')
        return dbus.UInt32(self.scheme, variant_level=boxing)

    @dbus.service.method(SETTINGS, in_signature='ss', out_signature='v')
    def ReadOne(self, namespace, key):
        if self.legacy:
            raise dbus.exceptions.DBusException('No such method ReadOne',
                                                name='org.freedesktop.DBus.Error.UnknownMethod')
        return self.value(namespace, key, 1)

    # The first version's answer: a variant inside the variant.
    @dbus.service.method(SETTINGS, in_signature='ss', out_signature='v')
    def Read(self, namespace, key):
        return self.value(namespace, key, 2)

    @dbus.service.signal(SETTINGS, signature='ssv')
    def SettingChanged(self, namespace, key, value):
        pass

    def set_scheme(self, scheme):
        self.scheme = scheme
        self.SettingChanged(APPEARANCE, 'color-scheme', dbus.UInt32(scheme, variant_level=1))


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.next_id = 1

    @dbus.service.method('org.freedesktop.Notifications', in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        print(json.dumps({'app': str(app_name), 'summary': str(summary), 'body': str(body)}), flush=True)
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method('org.freedesktop.Notifications', in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['body', 'actions']

    @dbus.service.method('org.freedesktop.Notifications', in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('tamsel-test', 'tamsel', '1', '1.2')

    @dbus.service.method('org.freedesktop.Notifications', in_signature='u', out_signature='')
    def CloseNotification(self, notification_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    kind = sys.argv[1]
    if kind == 'portal':
        scheme = int(sys.argv[sys.argv.index('--scheme') + 1]) if '--scheme' in sys.argv else 0
        name = dbus.service.BusName('org.freedesktop.portal.Desktop', bus)
        service = Portal(bus, scheme, '--legacy' in sys.argv)

        def read_commands():
            for line in sys.stdin:
                words = line.split()
                if len(words) == 2 and words[0] == 'scheme':
                    GLib.idle_add(service.set_scheme, int(words[1]))
            GLib.idle_add(loop.quit)

        threading.Thread(target=read_commands, daemon=True).start()
    elif kind == 'notifications':
        name = dbus.service.BusName('org.freedesktop.Notifications', bus)
        service = Notifications(bus)
    else:
        sys.exit(f'unknown service {kind}')
    print('ready', flush=True)
    loop.run()
    del name, service


if __name__ == '__main__':
    main()
