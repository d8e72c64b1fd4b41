"""MorvexMod is made as a class statement makes it: the namespace comes from
the metaclass's __prepare__ and is filled item by item, in body order."""


def test_host_metaclass_prepares_the_namespace(run_python):
    out = run_python("""
        import velotra.interface

        made = []

        class Recording(dict):
            def __init__(self):
                self.order = []

            def __setitem__(self, key, value):
                self.order.append(key)
                dict.__setitem__(self, key, value)

        class HostMeta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Recording()

            def __new__(mcls, name, bases, ns):
                made.append((type(ns).__name__, ns.order if isinstance(ns, Recording) else None))
                return type.__new__(mcls, name, bases, dict(ns))

        class AbstractMod(metaclass=HostMeta):
            def start_up(self, env, mod_config):
                pass

            def tear_down(self, code, exception=None):
                pass

        velotra.interface.AbstractMod = AbstractMod

        class Twin(AbstractMod):
            def __init__(self):
                self._signal_deck = None

            def start_up(self, env, mod_config):
                pass

            def tear_down(self, code, exception=None):
                pass

        from velotra_mod_morvex.mod import MorvexMod
        print(type(MorvexMod).__name__)
        print(made[-2])
        print(made[-1])
    """).stdout.splitlines()
    assert out[0] == "HostMeta"
    assert out[2] == out[1] == str(("Recording", ["__module__", "__qualname__", "__init__", "start_up", "tear_down"]))
