(function (api) {
  api.opener = Object.freeze({
    plugin: 'opener',
    call: (cmd, args = {}) => api.invoke('plugin:opener|' + cmd, args),
    openUrl: (url) => api.invoke('plugin:opener|open_url', { url }),
    openPath: (path) => api.invoke('plugin:opener|open_path', { path }),
    revealItemInDir: (path) => api.invoke('plugin:opener|reveal_item_in_dir', { path }),
  });
})
