"""velotra: a small event-driven backtesting host (stand-in)."""
