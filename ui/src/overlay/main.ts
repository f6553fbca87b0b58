// Entry point of the overlay window's own page: only the overlay's styles and view.
import "../styles/tokens.css";
import "../styles/base.css";
import "../styles/overlay.css";
import { startWith } from "../frame/boot";
import { initOverlayView } from "./view";

void startWith(() => initOverlayView());
