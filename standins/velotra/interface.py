"""What the host expects of a mod."""
import abc


class AbstractMod(abc.ABC):
    """A plug-in: started once with the environment, torn down at the end."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        """Start the mod with the environment and its configuration."""

    @abc.abstractmethod
    def tear_down(self, code, exception=None):
        """Stop the mod; ``code`` tells why, ``exception`` what failed."""
