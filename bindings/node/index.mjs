// talvor as an ES module: the CommonJS module's names, each as a named export.
import talvor from './index.js';

export const {
    open, list, Port, getStatus, lastError, has, dll, dllPath, version, types,
    MAX_PORTS, RECEIVE_BUFFER_SIZE, MAX_MESSAGE_LENGTH, WM_HOST_MSG_ARRIVED, WM_HOST_AUX_NOTIFY,
    STATE_CLOSED, STATE_OPEN, STATE_GONE, NEVER, STATUS_SIZE, ERROR_TEXT_SIZE, RECONNECT_MIN_MS,
    RECONNECT_MAX_MS, INFINITE, DEVICE_NAME_SIZE, PORT_INFO_SIZE,
} = talvor;
export default talvor;
