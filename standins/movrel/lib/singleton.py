"""Stand-in for the application's ``Singleton``.

``movrel.lib.db`` imports this name and applies it to nothing, so all that is
needed here is that the name exists.
"""


class Singleton(type):
    """Metaclass placeholder; ``DB`` deliberately does not use it."""
