# The one version number of both programs.
set(NEMBROSA_VERSION 1.2.1)
