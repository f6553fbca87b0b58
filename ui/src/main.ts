// Entry point of the page: styles, then the start-up that picks the view for this window.
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/overlay.css";
import "./styles/settings.css";
import "./styles/onboarding.css";
import { startPage } from "./frame/start";

void startPage();
