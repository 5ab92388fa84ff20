(function (api) {
  api.process = Object.freeze({
    plugin: 'process',
    call: (cmd, args = {}) => api.invoke('plugin:process|' + cmd, args),
    exit: (code = 0) => api.invoke('plugin:process|exit', { code }),
    relaunch: () => api.invoke('plugin:process|restart'),
  });
})
