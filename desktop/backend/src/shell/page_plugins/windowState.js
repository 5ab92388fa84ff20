(function (api) {
  const StateFlags = Object.freeze({
    SIZE: 1,
    POSITION: 2,
    MAXIMIZED: 4,
    VISIBLE: 8,
    DECORATIONS: 16,
    FULLSCREEN: 32,
    ALL: 63,
  });
  api.windowState = Object.freeze({
    plugin: 'window-state',
    call: (cmd, args = {}) => api.invoke('plugin:window-state|' + cmd, args),
    StateFlags,
    saveWindowState: (flags = StateFlags.ALL) =>
      api.invoke('plugin:window-state|save_window_state', { flags }),
    restoreStateCurrent: (flags = StateFlags.ALL) =>
      api.invoke('plugin:window-state|restore_state', { label: api.window.label, flags }),
    restoreState: (label, flags = StateFlags.ALL) =>
      api.invoke('plugin:window-state|restore_state', { label, flags }),
  });
})
