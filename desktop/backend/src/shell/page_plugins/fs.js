(function (api) {
  const call = (cmd, args) => api.invoke('plugin:fs|' + cmd, args);
  // Bytes travel as the request body; the other arguments ride in a header.
  const withBytes = (cmd, bytes, args) =>
    api.invoke('plugin:fs|' + cmd, bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), {
      headers: { 'Nembrosa-Args': encodeURIComponent(JSON.stringify(args)) },
    });
  api.fs = Object.freeze({
    plugin: 'fs',
    call: (cmd, args = {}) => call(cmd, args),
    exists: (path) => call('exists', { path }),
    readFile: (path) => call('read_file', { path }),
    readTextFile: (path) => call('read_text_file', { path }),
    writeFile: (path, bytes, options) => withBytes('write_file', bytes, { path, options: options ?? null }),
    writeTextFile: (path, data, options) => call('write_text_file', { path, data, options: options ?? null }),
    mkdir: (path, options) => call('mkdir', { path, options: options ?? null }),
    readDir: (path) => call('read_dir', { path }),
    remove: (path, options) => call('remove', { path, options: options ?? null }),
    rename: (oldPath, newPath) => call('rename', { oldPath, newPath }),
    copyFile: (fromPath, toPath) => call('copy_file', { fromPath, toPath }),
    truncate: (path, len) => call('truncate', { path, len: len ?? 0 }),
  });
})
