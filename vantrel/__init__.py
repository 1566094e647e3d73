"""vantrel: feeds batches of training data to machine-learning programs.

The native core lives in three extension modules: ``vantrel._store`` (the
record store), ``vantrel._dlpack`` (zero-copy DLPack tensors) and
``vantrel._sampler`` (batch index samplers).
"""
