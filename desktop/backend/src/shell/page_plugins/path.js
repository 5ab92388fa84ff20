(function (api) {
  const call = (cmd, args) => api.invoke('plugin:path|' + cmd, args);
  // The folder numbers "resolve_directory" answers.
  const dirs = { document: 6, download: 7, appData: 14, appLocalData: 15, home: 21 };
  api.path = Object.freeze({
    plugin: 'path',
    call: (cmd, args = {}) => call(cmd, args),
    documentDir: () => call('resolve_directory', { directory: dirs.document }),
    downloadDir: () => call('resolve_directory', { directory: dirs.download }),
    homeDir: () => call('resolve_directory', { directory: dirs.home }),
    appDataDir: () => call('resolve_directory', { directory: dirs.appData }),
    appLocalDataDir: () => call('resolve_directory', { directory: dirs.appLocalData }),
    join: (...paths) => call('join', { paths }),
    dirname: (path) => call('dirname', { path }),
    basename: (path, ext) => call('basename', { path, ext: ext ?? null }),
    extname: (path) => call('extname', { path }),
    normalize: (path) => call('normalize', { path }),
    resolve: (...paths) => call('resolve', { paths }),
    isAbsolute: (path) => call('is_absolute', { path }),
  });
})
