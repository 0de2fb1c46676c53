# The package's version follows the library it was written for (ParVersion).
__version__ = "4.0.1"
