"""Daily evaluation engine."""


def execute_factor(factor, order_book_ids, start_date, end_date):
    """Evaluate ``factor`` on daily bars for each instrument from
    ``start_date`` to ``end_date``; a DataFrame, dates by instruments."""
    raise NotImplementedError("daily engine not built yet")
