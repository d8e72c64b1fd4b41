"""The expression interpreter on threads with small stacks (threading.stack_size):
shallow trees evaluate, deep ones raise RecursionError, the process survives."""
import pytest


@pytest.mark.parametrize("stack_kib", [128, 256, 512])
def test_small_thread_stacks(run_python, stack_kib):
    proc = run_python("""
        import threading
        from velotra_mod_morvex.intraday import _exec_expr

        deep = 1
        for _ in range(100000):
            deep = (abs, (deep,))
        out = []

        def work():
            for tree in ((abs, (-2,)), (abs, ((abs, ((abs, (-3,)),)),)), deep):
                try:
                    out.append(_exec_expr(tree, {{}}))
                except RecursionError:
                    out.append("RecursionError")

        threading.stack_size({} * 1024)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        print(out)
    """.format(stack_kib), check=False)
    assert (proc.returncode, proc.stdout.strip()) == (0, "[2, 3, 'RecursionError']"), proc.stderr
